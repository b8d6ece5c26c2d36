/* quib plug-in ABI: parsed URLs and client requests. */
#ifndef QUIB_REQUEST_H
#define QUIB_REQUEST_H

#include "quib/util.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
