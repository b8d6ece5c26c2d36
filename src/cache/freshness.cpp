// Expiry, freshness lifetime and current age of a memory object.
#include "cache/engine_util.h"
#include "cache/header_text.h"
#include "cache/obj_flags.h"
#include "cache/reuse.h"
#include "config/settings.h"
#include "quib/cache.h"
#include "quib/log.h"
#include "util/clock.h"
#include "util/raii.h"
#include "config/current.h"

using quib::obj_has;
using quib::set_obj_flags;
using quib::obj_time;
using quib::set_obj_time;

namespace {

// Longest lifetime estimated from Last-Modified without a refresh rule.
constexpr long long kHeuristicCap = 86400;

// No explicit freshness from the origin: a lifetime estimated from
// Last-Modified (a refresh rule's factor and bounds, or a tenth of the
// document's age at most one day), else none at all, so the copy is never
// reused without asking the origin.
void heuristic_expiry(const refresh_rule *rule, mem_obj *obj) {
    obj_times &t = obj->times;
    const time_t date = obj_time(t.date), last_modified = obj_time(t.last_modified);
    const bool modified = obj_has(obj, OBJ_HAS_LAST_MODIFIED) && last_modified && date > last_modified;
    const long long since = modified ? static_cast<long long>(date - last_modified) : 0;
    if (rule) {
        time_t expires = date + rule->min;
        if (modified) {
            const long long h = since * rule->lmt / 100;
            if (h > rule->min && h < rule->max) expires = date + h;
        }
        set_obj_time(t.expires, expires);
    } else {
        const long long h = since / 10;
        set_obj_time(t.expires, date + (h < kHeuristicCap ? h : kHeuristicCap));
    }
    set_obj_flags(obj, OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED);
}

bool explicit_freshness(mem_obj *obj) {
    return obj_has(obj, OBJ_HAS_MAX_AGE) ||
           (obj_has(obj, OBJ_HAS_EXPIRES) && !obj_has(obj, OBJ_EXPIRY_COMPUTED));
}

// Statuses a cache may keep on a heuristic lifetime (RFC 9110 section 15.1).
bool heuristically_cacheable(int status) {
    switch (status) {
    case 200: case 203: case 204: case 300: case 301: case 308:
    case 404: case 405: case 410: case 414: case 501:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" void set_expiry(request *rq, mem_obj *obj) {
    if (!obj) return;
    const int negative = quib::cfg().negative_cache;
    if (negative > 0 && obj->status_code == 404) {
        set_obj_time(obj->times.expires, quib::clock_now() + negative);
        set_obj_flags(obj, OBJ_EXPIRY_COMPUTED);
        return;
    }
    // A refresh rule stands in only where the origin said nothing.
    if (!explicit_freshness(obj))
        heuristic_expiry(rq && rq->refresh_pattern.valid ? &rq->refresh_pattern : nullptr, obj);
    if (!obj_has(obj, OBJ_HAS_MAX_AGE) && obj_has(obj, OBJ_HAS_EXPIRES) &&
        obj_time(obj->times.expires) <= obj_time(obj->times.date))
        set_obj_flags(obj, OBJ_NO_CACHE);
    // The answer to a request with Authorization is that user's, unless it
    // says it may be shared.
    if (rq && (rq->flags & RQ_HAS_AUTHORIZATION) && !quib::engine::shared_despite_authorization(obj))
        set_obj_flags(obj, OBJ_NO_CACHE);
}

extern "C" int freshness_lifetime(mem_obj *obj) {
    if (!obj) return 0;
    if (obj_has(obj, OBJ_HAS_MAX_AGE)) return static_cast<int>(obj_time(obj->times.max_age));
    if (obj_has(obj, OBJ_HAS_EXPIRES)) {
        const time_t lifetime = obj_time(obj->times.expires) - obj_time(obj->times.date);
        const int seconds = lifetime > 0 ? quib::clamp_int(lifetime) : 0;
        // Negative: the lifetime was estimated.
        return obj_has(obj, OBJ_EXPIRY_COMPUTED) ? -seconds : seconds;
    }
    return 0;
}

namespace quib::engine {

bool may_store(mem_obj *obj, int negative_cache_seconds) {
    const int status = obj->status_code;
    // Interim answers, partial bodies and "not modified" are no document.
    if (status < 200 || status == 206 || status == 304) return false;
    if (status == 404 && negative_cache_seconds > 0) return true;
    if (explicit_freshness(obj)) return true;
    // negative_cache alone decides how long a 404 without a lifetime lasts.
    return status != 404 && heuristically_cacheable(status);
}

}  // namespace quib::engine

extern "C" int current_obj_age(mem_obj *obj) {
    if (!obj) return 0;
    const time_t now = quib::clock_now();
    const time_t response_time = quib::obj_time(obj->response_time);
    const time_t date = quib::obj_time(obj->times.date), age = quib::obj_time(obj->times.age);
    const time_t apparent_age = response_time - date > 0 ? response_time - date : 0;
    const time_t corrected_received_age = apparent_age > age ? apparent_age : age;
    const time_t response_delay = response_time - quib::obj_time(obj->request_time);
    const time_t corrected_initial_age = corrected_received_age + response_delay;
    const time_t resident_time = now - response_time;
    const time_t current_age = corrected_initial_age + resident_time;
    my_xlog(LOG_DBG, "current_obj_age(): obj->times.date: %d\n", static_cast<int>(date));
    my_xlog(LOG_DBG, "current_obj_age(): obj->response_time: %d\n", static_cast<int>(response_time));
    my_xlog(LOG_DBG, "current_obj_age(): apparent_age: %d\n", static_cast<int>(apparent_age));
    my_xlog(LOG_DBG, "current_obj_age(): corrected_received_age: %d\n", static_cast<int>(corrected_received_age));
    my_xlog(LOG_DBG, "current_obj_age(): responce_delay: %d\n", static_cast<int>(response_delay));
    my_xlog(LOG_DBG, "current_obj_age(): corrected_initial_age: %d\n", static_cast<int>(corrected_initial_age));
    my_xlog(LOG_DBG, "current_obj_age(): resident_time: %d\n", static_cast<int>(resident_time));
    // An Age near 2^31 plus the time the copy spent here is still "very
    // old": the sum saturates instead of wrapping round to young.
    const int current = quib::clamp_int(current_age);
    my_xlog(LOG_DBG, "current_obj_age(): current_age: %d\n", current);
    return current;
}
