// Bandwidth pacing of the data movers: how long to hold back, from the
// usage of the group and session limits in percent.  Pure functions, so the
// thresholds are testable; the movers sleep or wait what these return.
#pragma once

#include "log/bandwidth.h"
#include "quib/request.h"

namespace quib::engine {

// The pauses of the loader and of the senders (log/bandwidth.h).
using quib::client_group_delay_ms;
using quib::client_session_delay_ms;
using quib::loader_delay_ms;

// Applies the client throttling for rq on odd rounds.
void throttle_client(request *rq, unsigned round);

}  // namespace quib::engine
