/* quib plug-in ABI: the server core: start-up, main loop, flags and process-wide variables. */
#ifndef QUIB_CORE_H
#define QUIB_CORE_H

#include "quib/util.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
