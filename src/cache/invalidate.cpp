#include "cache/invalidate.h"

#include <strings.h>

#include <string>

#include "cache/obj_flags.h"
#include "cache/pieces.h"
#include "quib/log.h"

namespace quib::engine {

namespace {

// Each round marks one live variant dead, and dead ones are not found
// again; the bound only guards against objects appearing meanwhile.
constexpr int kMaxVariants = 64;

bool unsafe_method(int meth) {
    return meth == METH_POST || meth == METH_PUT || meth == METH_DELETE || meth == METH_PATCH;
}

bool same_text(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

// The header's URL resolved against the request's, when it is on the same
// host (and port and scheme).
void invalidate_named(request *rq, const char *value) {
    if (!value || !*value) return;
    std::string text(value);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (text[0] == '/') {
        if (text.size() > 1 && text[1] == '/') return;  // another authority
        text = std::string(rq->url.proto ? rq->url.proto : "http") + "://" + rq->url.host + ":" +
               std::to_string(rq->url.port) + text;
    }
    url target{};
    if (parse_raw_url(text.data(), &target) == 0 && same_text(target.host, rq->url.host) &&
        target.port == rq->url.port && same_text(target.proto, rq->url.proto ? rq->url.proto : "http"))
        invalidate_url(&target);
    free_url(&target);
}

const char *header_value(mem_obj *obj, const char *name) {
    for (av *a = obj->headers ? obj->headers->next : nullptr; a; a = a->next)
        if (a->attr && strcasecmp(a->attr, name) == 0) return a->val;
    return nullptr;
}

}  // namespace

void invalidate_url(url *u) {
    drop_pieces(u);
    int found = 0;
    for (; found < kMaxVariants; ++found) {
        mem_obj *obj = locate_in_mem(u, LOCATE_TAKE_REF | LOCATE_ANY_VARIANT | LOCATE_MEMORY_ONLY, nullptr,
                                     nullptr);
        if (!obj) break;
        set_obj_flags(obj, OBJ_DEAD);
        leave_obj(obj);
    }
    // A copy only on disk: read into a new object that dies at once, which
    // hands the stored copy to the eraser.  (A copy in memory takes its
    // stored copy along when it dies.)
    if (found > 0) return;
    if (mem_obj *obj = locate_in_mem(u, LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY, nullptr, nullptr)) {
        set_obj_flags(obj, OBJ_DEAD);
        leave_obj(obj);
    }
}

void invalidate_after_unsafe(request *rq, mem_obj *answer) {
    if (!rq || !answer || !unsafe_method(rq->meth) || !rq->url.host) return;
    if (answer->status_code < 200 || answer->status_code >= 400) return;
    my_xlog(LOG_HTTP | LOG_DBG, "send_not_cached(): stored answers invalidated.\n");
    invalidate_url(&rq->url);
    invalidate_named(rq, header_value(answer, "Location:"));
    invalidate_named(rq, header_value(answer, "Content-Location:"));
}

}  // namespace quib::engine
