// A HEAD answer freshens the stored GET copy (RFC 9111 section 4.3.5): the
// same validators and length mean the same document, so its newer fields
// and lifetime are taken in; a disagreement means the copy is out of date.
#include <cstring>

#include "cache/conditional.h"
#include "cache/obj_flags.h"
#include "cache/validation.h"
#include "quib/log.h"
#include "util/clock.h"
#include "util/atomic_field.h"

namespace quib::engine {

namespace {

// The HEAD answer's field, when it has one, equals the stored one.
bool same_field(mem_obj *stored, mem_obj *head, const char *name) {
    const char *given = stored_header(head, name);
    if (!given) return true;
    const char *kept = stored_header(stored, name);
    return kept && std::strcmp(kept, given) == 0;
}

bool same_length(mem_obj *stored, mem_obj *head) {
    const char *given = stored_header(head, "Content-Length:");
    if (!given) return true;
    // A chunked copy is measured by its decoded body.
    const long long length = stored_header(stored, "Content-Length:")
                                 ? stored->content_length
                                 : quib::load_relaxed(stored->decoded_length);
    return head->content_length == length;
}

}  // namespace

void freshen_from_head(request *rq, mem_obj *head_answer) {
    if (!rq || !head_answer || rq->meth != METH_HEAD || head_answer->status_code != 200) return;
    // A user's own credentials may have changed what the origin said.
    if (rq->flags & RQ_HAS_AUTHORIZATION) return;
    mem_obj *stored = locate_in_mem(&rq->url, LOCATE_TAKE_REF | LOCATE_MEMORY_ONLY | LOCATE_READY_ONLY,
                                    nullptr, rq);
    if (!stored) return;
    if (stored->status_code == 200 && same_field(stored, head_answer, "ETag:") &&
        same_field(stored, head_answer, "Last-Modified:") && same_length(stored, head_answer)) {
        my_xlog(LOG_HTTP | LOG_DBG, "freshen_from_head(): stored copy refreshed.\n");
        // The pass-through does not note when it asked; the answer has just
        // come, so the delay it adds to the age is none.
        if (!obj_time(head_answer->request_time)) set_obj_time(head_answer->request_time, clock_now());
        refresh_stored_copy(rq, stored, head_answer);
    } else {
        my_xlog(LOG_HTTP | LOG_DBG, "freshen_from_head(): stored copy out of date.\n");
        set_obj_flags(stored, OBJ_DEAD);
    }
    leave_obj(stored);
}

}  // namespace quib::engine
