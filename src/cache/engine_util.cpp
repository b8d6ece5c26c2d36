/*
 * Moves a parsed server answer into a cache object and takes a snapshot of the parent proxy
 * settings.
 */
#include "cache/engine_util.h"

#include <cstring>

#include "cache/obj_flags.h"
#include "config/settings.h"
#include "util/clock.h"
#include "quib/config.h"
#include "config/current.h"

namespace quib::engine {

void copy_answer_fields(mem_obj *obj, const server_answer &a) {
    set_obj_flags(obj, a.flags);
    obj->status_code = a.status;
    obj->times.date = a.date;
    obj->times.expires = a.expires;
    obj->times.age = a.age;
    obj->times.max_age = a.max_age;
    obj->times.last_modified = a.last_modified;
    obj->stale_while_revalidate = a.stale_while_revalidate;
    obj->stale_if_error = a.stale_if_error;
}

void take_answer(mem_obj *obj, const server_answer &a) {
    copy_answer_fields(obj, a);
    // Must follow the copy, which has just written the zero; current_obj_age() subtracts this
    // date, so 0 would make a new document look decades old.
    if (!a.date) obj->times.date = clock_now();
}

parent_settings current_parent() {
    parent_settings p;
    if (quib::cfg().parent_host[0] == '\0') return p;
    p.configured = true;
    // The strings are copies, so the result stays usable once the configuration lock is released.
    p.host = quib::cfg().parent_host;
    p.port = quib::cfg().parent_port;
    p.tls = quib::cfg().parent_tls != 0;
    if (quib::cfg().parent_auth) p.auth = quib::cfg().parent_auth;
    return p;
}

}  // namespace quib::engine
