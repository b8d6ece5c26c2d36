// Bandwidth counters of sessions, groups and client addresses, and the
// usage percentages and pauses derived from them.
#include "log/bandwidth.h"

#include <algorithm>
#include <climits>

#include "acl/decisions.h"
#include "util/clock.h"
#include "log/client_address.h"
#include "acl/group_counters.h"
#include "quib/config.h"
#include "quib/log.h"
#include "util/raii.h"

namespace {

// The request's group (found again as the session found it) with a
// `bandwidth` limit, or none.  config_lock is held for reading by the caller.
group *limited_group(request *rq) {
    // Requests without the flag skip the group lookup altogether.
    if (!(rq->flags & RQ_HAS_BANDWIDTH)) return nullptr;
    group *g = rq_to_group(rq);
    return g && g->bandwidth > 0 ? g : nullptr;
}

int group_percent(request *rq) {
    if (!(rq->flags & RQ_HAS_BANDWIDTH)) return 0;
    // Held until the percentage is computed, since both the group and its limit are read from the
    // configuration.
    quib::ReadGuard config(config_lock);
    group *g = limited_group(rq);
    if (!g) return 0;
    const quib::GroupCounters c = quib::group_counters(g);
    return quib::bw_usage_percent(c.bytes_now, c.bytes_prev, c.bytes_prev2, g->bandwidth);
}

int address_percent(request *rq) {
    if (!(rq->flags & RQ_HAS_IP_BANDWIDTH) || !rq->ip_entry || rq->ip_bw <= 0) return 0;
    ip_hash_entry *e = rq->ip_entry;
    // The three byte counts must be read under one lock, or the once-a-second shift could fall
    // between them.
    quib::MutexGuard g(e->lock);
    return quib::bw_usage_percent(e->bytes_now, e->bytes_prev, e->bytes_prev2, rq->ip_bw);
}

}  // namespace

namespace quib {

int bw_usage_percent(int64_t now, int64_t prev, int64_t prev2, int64_t limit) {
    if (limit <= 0) return 0;
    // With now 1000, prev 500, prev2 0 and limit 1000 this gives (40000 + 15000) / 100 = 550,
    // hence 55 percent.
    const int64_t weighted = (now * 40 + prev * 30 + prev2 * 30) / 100;
    return static_cast<int>(std::clamp<int64_t>(weighted * 100 / limit, INT_MIN, INT_MAX));
}

int loader_delay_ms(int usage, bool group_usage) {
    if (usage < 75) return 0;
    if (usage < 95) return 250;
    if (usage < 100) return 500;
    // Integer division gives whole seconds: usage 250 pauses 2 s, while 350 pauses 2 s for a group
    // but 3 s for a session.
    return std::min(usage / 100, group_usage ? 2 : 3) * 1000;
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
    // Unlike the group pause this has no 5 s cap: usage 1200 gives 12 s. The product is formed in
    // 64 bits and cut to INT_MAX before narrowing.
    return static_cast<int>(std::min<int64_t>(int64_t{usage / 100} * 1000, INT_MAX));
}

}  // namespace quib

extern "C" void count_session_bytes(request *rq, int bytes) {
    if (!rq || bytes <= 0) return;
    const int second = static_cast<int>(quib::clock_now());
    // The first count in a new second restarts the sum; no timer resets it.
    if (rq->bw_second != second) {
        rq->bw_second = second;
        rq->bw_bytes = 0;
    }
    // Compares with the room left instead of adding first, so the sum stops at INT_MAX and never
    // overflows.
    rq->bw_bytes = bytes > INT_MAX - rq->bw_bytes ? INT_MAX : rq->bw_bytes + bytes;
}

extern "C" int session_bw_percent(request *rq) {
    if (!rq || rq->sess_bw <= 0) return 0;
    const int second = static_cast<int>(quib::clock_now());
    // The 64-bit type also keeps bytes * 100 below from overflowing an int.
    const int64_t bytes = rq->bw_second == second ? rq->bw_bytes : 0;
    const int percent = static_cast<int>(std::min<int64_t>(bytes * 100 / rq->sess_bw, INT_MAX));
    my_xlog(LOG_SEVERE, "Session bw: %d\n", percent);
    return percent;
}

extern "C" void count_group_bytes(request *rq, int bytes) {
    if (!rq || bytes <= 0) return;
    if (rq->flags & RQ_HAS_BANDWIDTH) {
        quib::ReadGuard config(config_lock);
        // A group without a positive limit is not counted here.
        if (group *g = limited_group(rq)) quib::add_group_bytes(g, bytes);
    }
    // Runs after config_lock is released; the address record has its own mutex and needs no
    // configuration.
    if (rq->flags & RQ_HAS_IP_BANDWIDTH) quib::count_ip_bytes(rq, bytes, quib::clock_now());
}

extern "C" int group_bw_percent(request *rq) {
    if (!rq) return 0;
    // The tighter limit decides: group usage 40 and address usage 90 give 90.
    return std::max(group_percent(rq), address_percent(rq));
}
