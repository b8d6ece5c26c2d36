/* quib plug-in ABI: everything a plug-in may include. */
#ifndef QUIB_QUIB_H
#define QUIB_QUIB_H

#include "quib/util.h"
#include "quib/log.h"
#include "quib/request.h"
#include "quib/config.h"
#include "quib/dns.h"
#include "quib/core.h"
#include "quib/cache.h"
#include "quib/session.h"
#include "quib/module.h"
#include "quib/metrics.h"

#endif
