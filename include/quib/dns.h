/* quib plug-in ABI: the resolver. */
#ifndef QUIB_DNS_H
#define QUIB_DNS_H

#include "quib/util.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
