// Bandwidth pacing of the data movers: how long to hold back, from the
// usage of the group and session limits in percent.  Pure functions, so the
// thresholds are testable; the movers sleep or wait what these return.
#pragma once

#include "quib/request.h"

namespace quib::engine {

// Delay of the loader before it reads more from the server, in
// milliseconds; 0 below 75 %.  `group` picks the group cap (2 s) over the
// session cap (3 s) for usage at or above 100 %.
int loader_delay_ms(int usage, bool group);

// Client throttling of the senders: the group part (from 50 %) and the
// session part (from 85 %), in milliseconds.
int client_group_delay_ms(int usage);
int client_session_delay_ms(int usage);

// Applies the client throttling for rq on odd rounds.
void throttle_client(request *rq, unsigned round);

}  // namespace quib::engine
