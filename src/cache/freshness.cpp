// Expiry, freshness lifetime and current age of a memory object.
#include "cache/obj_flags.h"
#include "config/settings.h"
#include "quib/cache.h"
#include "quib/log.h"
#include "core/clock.h"
#include "util/raii.h"

using quib::obj_has;
using quib::set_obj_flags;

namespace {

// Expiry under a refresh rule: the server's expiry kept within [min, max]
// after the Date, or a lifetime estimated from Last-Modified.
void apply_refresh_rule(const refresh_rule &rule, mem_obj *obj) {
    obj_times &t = obj->times;
    if (obj_has(obj, OBJ_HAS_EXPIRES)) {
        if (t.date + rule.min > t.expires) {
            t.expires = t.date + rule.min;
            set_obj_flags(obj, OBJ_EXPIRY_COMPUTED);
        } else if (t.date + rule.max < t.expires) {
            t.expires = t.date + rule.max;
            set_obj_flags(obj, OBJ_EXPIRY_COMPUTED);
        }
    } else {
        t.expires = t.date + rule.min;
        if (t.last_modified && t.date - t.last_modified > 0) {
            const long long h = static_cast<long long>(t.date - t.last_modified) * rule.lmt / 100;
            if (h > rule.min && h < rule.max) t.expires = t.date + h;
        }
        set_obj_flags(obj, OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED);
    }
}

}  // namespace

extern "C" void set_expiry(request *rq, mem_obj *obj) {
    if (!obj) return;
    int negative = 0;
    {
        // The loader calls this without config_lock; a re-read may reset the
        // setting meanwhile.
        quib::ReadGuard config(config_lock);
        negative = negative_cache;
    }
    if (negative > 0 && obj->status_code == 404) {
        obj->times.expires = quib::clock_now() + negative;
        set_obj_flags(obj, OBJ_EXPIRY_COMPUTED);
        return;
    }
    if (rq && rq->refresh_pattern.valid) apply_refresh_rule(rq->refresh_pattern, obj);
    if (obj_has(obj, OBJ_HAS_EXPIRES) && obj->times.expires <= obj->times.date)
        set_obj_flags(obj, OBJ_NO_CACHE);
}

extern "C" int freshness_lifetime(mem_obj *obj) {
    if (!obj) return -86400;
    if (obj_has(obj, OBJ_HAS_MAX_AGE)) return static_cast<int>(obj->times.max_age);
    if (obj_has(obj, OBJ_HAS_EXPIRES)) {
        const time_t lifetime = obj->times.expires - obj->times.date;
        return lifetime > 0 ? static_cast<int>(lifetime) : 0;
    }
    // No explicit freshness: callers fall back to a heuristic lifetime.
    return -86400;
}

extern "C" int current_obj_age(mem_obj *obj) {
    if (!obj) return 0;
    const time_t now = quib::clock_now();
    const time_t response_time = __atomic_load_n(&obj->response_time, __ATOMIC_RELAXED);
    const time_t apparent_age = response_time - obj->times.date > 0 ? response_time - obj->times.date : 0;
    const time_t corrected_received_age = apparent_age > obj->times.age ? apparent_age : obj->times.age;
    const time_t response_delay = response_time - obj->request_time;
    const time_t corrected_initial_age = corrected_received_age + response_delay;
    const time_t resident_time = now - response_time;
    const time_t current_age = corrected_initial_age + resident_time;
    my_xlog(LOG_DBG, "current_obj_age(): obj->times.date: %d\n", static_cast<int>(obj->times.date));
    my_xlog(LOG_DBG, "current_obj_age(): obj->response_time: %d\n", static_cast<int>(response_time));
    my_xlog(LOG_DBG, "current_obj_age(): apparent_age: %d\n", static_cast<int>(apparent_age));
    my_xlog(LOG_DBG, "current_obj_age(): corrected_received_age: %d\n", static_cast<int>(corrected_received_age));
    my_xlog(LOG_DBG, "current_obj_age(): responce_delay: %d\n", static_cast<int>(response_delay));
    my_xlog(LOG_DBG, "current_obj_age(): corrected_initial_age: %d\n", static_cast<int>(corrected_initial_age));
    my_xlog(LOG_DBG, "current_obj_age(): resident_time: %d\n", static_cast<int>(resident_time));
    my_xlog(LOG_DBG, "current_obj_age(): current_age: %d\n", static_cast<int>(current_age));
    return static_cast<int>(current_age);
}
