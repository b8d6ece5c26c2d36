/*
 * Sleeps the calling thread on odd rounds only, first for the group limit and then for the session
 * limit, so the two pauses can add up.
 */
#include "cache/pacing.h"

#include "cache/engine_deps.h"
#include "quib/util.h"

namespace quib::engine {

void throttle_client(request *rq, unsigned round) {
    if (!rq || (round & 1u) == 0) return;
    if (rq->flags & (RQ_HAS_BANDWIDTH | RQ_HAS_IP_BANDWIDTH)) {
        if (const int ms = client_group_delay_ms(group_usage(rq))) my_msleep(ms);
    }
    if (rq->sess_bw > 0) {
        if (const int ms = client_session_delay_ms(session_usage(rq))) my_msleep(ms);
    }
}

}  // namespace quib::engine
