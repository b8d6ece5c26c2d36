#include "cache/pacing.h"

#include <algorithm>

#include "cache/engine_deps.h"
#include "quib/util.h"

namespace quib::engine {

int loader_delay_ms(int usage, bool group) {
    if (usage < 75) return 0;
    if (usage < 95) return 250;
    if (usage < 100) return 500;
    const int cap_s = group ? 2 : 3;
    return std::min(usage / 100, cap_s) * 1000;
}

int client_group_delay_ms(int usage) {
    if (usage < 50) return 0;
    if (usage < 95) return 100;
    if (usage < 100) return 200;
    return std::min(usage / 100, 5) * 1000;
}

int client_session_delay_ms(int usage) {
    if (usage < 85) return 0;
    if (usage < 95) return 2;
    if (usage < 100) return 5;
    return usage / 100 * 1000;
}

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
