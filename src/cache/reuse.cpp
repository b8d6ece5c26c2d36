/*
 * Decides whether a stored answer may serve a request as it is, stale, or only after revalidation.
 * Lifetime and age are read into one small record, and the request's limits and the object's flags
 * are weighed against it to give the RFLAG_ bits. Separate tests settle whether a request with
 * Authorization may get the copy.
 */
#include "cache/reuse.h"

#include <climits>

#include "cache/cache_control.h"
#include "cache/engine.h"
#include "cache/obj_flags.h"
#include "util/clock.h"
#include "quib/log.h"

namespace quib::engine {

namespace {

constexpr int kReadLog = LOG_DBG | LOG_FTP | LOG_HTTP;
constexpr int kDay = 86400;

struct standing {
    int lifetime;
    bool heuristic;
    int age;
    bool fresh() const { return lifetime > age; }
    // Negative while fresh: age 50 with lifetime 60 gives -10. Widened first so the subtraction
    // cannot overflow.
    long long staleness() const { return static_cast<long long>(age) - lifetime; }
};

// A negative lifetime marks a heuristic one: -7200 becomes 7200 with heuristic set.
standing standing_of(mem_obj *obj) {
    const int life = freshness_lifetime(obj);
    return {life < 0 ? -life : life, life < 0, current_obj_age(obj)};
}

// The request's own limits on what it accepts.
bool request_wants_revalidation(const request *rq, const standing &s) {
    if (rq->flags & RQ_HAS_NO_CACHE) return true;
    // Ages are whole seconds rounded down: a stored answer is never of age
    // 0 in truth, so max-age=0 always asks the origin.
    if ((rq->flags & RQ_HAS_MAX_AGE) && (s.age > rq->max_age || rq->max_age == 0)) return true;
    // With lifetime 60, age 50 and min_fresh 20, only 10 seconds remain, so the origin is asked.
    if ((rq->flags & RQ_HAS_MIN_FRESH) &&
        static_cast<long long>(s.lifetime) - s.age < rq->min_fresh)
        return true;
    return false;
}

bool client_accepts_stale(const request *rq, const standing &s) {
    return (rq->flags & RQ_HAS_MAX_STALE) && s.staleness() <= rq->max_stale;
}

}  // namespace

bool shared_despite_authorization(mem_obj *obj) {
    if (obj_has(obj, OBJ_HAS_S_MAXAGE | OBJ_MUST_REVALIDATE)) return true;
    for (av *a = obj->headers ? obj->headers->next : nullptr; a; a = a->next) {
        if (!header_is(a, "Cache-Control:") || !a->val) continue;
        response_directives d;
        read_response_directives(a->val, &d);
        if (d.is_public) return true;
    }
    return false;
}

bool may_answer_authorized(request *rq, mem_obj *obj) {
    return !(rq->flags & RQ_HAS_AUTHORIZATION) || shared_despite_authorization(obj);
}

bool never_stale(mem_obj *obj) {
    return obj_has(obj, OBJ_MUST_REVALIDATE | OBJ_PROXY_REVALIDATE | OBJ_ALWAYS_REVALIDATE);
}

// A window of zero or less refuses even a fresh copy.
bool stale_within(mem_obj *obj, int window) {
    return window > 0 && standing_of(obj).staleness() <= window;
}

int reuse_flags(request *rq, mem_obj *obj) {
    const standing s = standing_of(obj);
    int rflags = 0;
    if (s.heuristic && s.lifetime > kDay && s.age > kDay) rflags |= RFLAG_HEURISTIC;
    // Tested before freshness, so a fresh copy can still need revalidation.
    if (obj_has(obj, OBJ_ALWAYS_REVALIDATE) || request_wants_revalidation(rq, s))
        return rflags | RFLAG_MUST_REVALIDATE;
    if (s.fresh()) return rflags;
    if (obj_has(obj, OBJ_HAS_MAX_AGE))
        my_xlog(kReadLog, "revalidate object because age > stored_url->times.max_age\n");
    else
        my_xlog(kReadLog, "revalidate object because stored_url->times.expires < global_sec_timer\n");
    if (!never_stale(obj)) {
        // At lifetime 60 and age 80, a max_stale of 30 serves the copy with no background pass;
        // without max-stale, a GET inside a 25-second stale_while_revalidate window gets both
        // flags.
        if (client_accepts_stale(rq, s)) return rflags | RFLAG_SERVE_STALE;
        if (stale_within(obj, obj->stale_while_revalidate) && rq->meth == METH_GET)
            return rflags | RFLAG_SERVE_STALE | RFLAG_BACKGROUND;
    }
    return rflags | RFLAG_MUST_REVALIDATE;
}

}  // namespace quib::engine
