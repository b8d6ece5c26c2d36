/* quib plug-in ABI: everything a plug-in may include. */
#ifndef QUIB_QUIB_H
#define QUIB_QUIB_H

#include "quib/util.h"
#include "quib/log.h"

#endif
