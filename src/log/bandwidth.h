// Bandwidth accounting and usage figures for the data movers (the loader,
// the senders, the FTP gateway, CONNECT): they count what they send and
// compare the usage percentages with their thresholds to slow down groups,
// sessions and client addresses that are over their limits.
//
// The group functions take config_lock for reading themselves (to find the
// request's group again); calling them with it already held for reading is
// fine, never with it held for writing.
#pragma once

#include <stdint.h>

#include "quib/request.h"

extern "C" {

// Adds to the session's bytes of the current second (restarted when the
// second changed).
void count_session_bytes(request *rq, int bytes);
// bw_bytes x 100 / sess_bw for a request with a per-session limit, else 0.
// Bytes counted in an earlier second are no usage of the current one: 0.
int session_bw_percent(request *rq);
// Adds to the group's bytes of the current second (RQ_HAS_BANDWIDTH) and to
// the client address's (RQ_HAS_IP_BANDWIDTH).
void count_group_bytes(request *rq, int bytes);
// max(group usage, address usage) in percent; 0 when neither applies.
int group_bw_percent(request *rq);

}  // extern "C"

namespace quib {

// Usage in percent of a limit from the three-second history, weighted
// 40/30/30: ((now x 40 + prev x 30 + prev2 x 30) / 100) x 100 / limit,
// truncating, computed without overflow.  0 for a limit <= 0.
int bw_usage_percent(int64_t now, int64_t prev, int64_t prev2, int64_t limit);

// Pauses the movers take for a usage u (percent), in milliseconds; 0 = none.
//
// Loader, before reading more from the server (u >= 75): 250 below 95, 500
// below 100, else min(u / 100, 2) s for group usage or min(u / 100, 3) s for
// session usage.
int loader_delay_ms(int usage, bool group_usage);
// Client throttling of the senders, the loader's flush and the FTP gateway:
// group usage u >= 50: 100 below 95, 200 below 100, else min(u / 100, 5) s.
int client_group_delay_ms(int usage);
// ... then session usage u >= 85: 2 below 95, 5 below 100, else u / 100 s.
int client_session_delay_ms(int usage);

}  // namespace quib
