/* quib plug-in ABI: configuration settings exported to plug-ins. */
#ifndef QUIB_CONFIG_H
#define QUIB_CONFIG_H

#include "quib/util.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
