// PURGE: removes one URL's document from the memory cache (and, through the
// object's removal mark, from the storages) and tells the client whether
// there was one.
#include <cstring>

#include "cache/obj_flags.h"
#include "cache/pieces.h"
#include "http/dispatch.h"
#include "http/rq_hash.h"
#include "log/access_log.h"
#include "quib/cache.h"
#include "quib/log.h"
#include "quib/module.h"
#include "util/xstrdup.h"

namespace {

struct PurgeAnswer {
    const char *status;
    const char *body;
    const char *tag;
};

constexpr PurgeAnswer kPurged{"200 Purged Successfully", "<body>Successfully removed</body>\n",
                              "TCP_HIT"};
constexpr PurgeAnswer kNotCached{"404 Not Found", "<body>Document not found\n</body>", "TCP_MISS"};
constexpr PurgeAnswer kNoObject{"404 Not Found", "<body>Unknown status</body>", "TCP_MISS"};

// Looks the URL up, creating an object when there is none so that a
// document arriving meanwhile is caught too, and marks what it found for
// removal.
PurgeAnswer purge_url(request *rq) {
    int is_new = 0;
    const bool pieces = quib::engine::drop_pieces(&rq->url) > 0;  // stored ranges of it go too
    mem_obj *obj = locate_in_mem(&rq->url, LOCATE_CREATE | LOCATE_TAKE_REF, &is_new, rq);
    if (!obj) {
        my_xlog(LOG_DBG | LOG_HTTP, "make_purge(): Document not found.\n");
        return kNoObject;
    }
    const PurgeAnswer answer = is_new && !pieces ? kNotCached : kPurged;
    if (is_new)
        my_xlog(LOG_DBG | LOG_HTTP, "make_purge(): Document not found.\n");
    else
        my_xlog(LOG_DBG | LOG_HTTP, "make_purge(): Document destroyed.\n");
    quib::set_obj_flags(obj, OBJ_DEAD);
    leave_obj(obj);
    return answer;
}

// The answer as an output object, or nullptr when memory is short.
output_object *answer_object(const PurgeAnswer &a) {
    auto *out = static_cast<output_object *>(xmalloc(sizeof(output_object), "make_purge(): 1"));
    if (!out) return nullptr;
    std::memset(out, 0, sizeof *out);
    const int body_len = static_cast<int>(std::strlen(a.body));
    out->body = alloc_buff(body_len);
    if (!out->body || attach_data(a.body, body_len, out->body) != 0 ||
        put_av_pair(&out->headers, "HTTP/1.1", a.status) != 0 ||
        put_av_pair(&out->headers, "Expires:", "Thu, 01 Jan 1970 00:00:01 GMT") != 0 ||
        put_av_pair(&out->headers, "Content-Type:", "text/html") != 0) {
        free_output_obj(out);
        return nullptr;
    }
    return out;
}

}  // namespace

extern "C" void make_purge(int client_so, request *rq) {
    if (!rq || !rq->url.path || !rq->url.host) return;  // the session closes the connection
    const PurgeAnswer answer = purge_url(rq);
    if (output_object *out = answer_object(answer)) {
        process_output_object(client_so, out, rq);
        free_output_obj(out);
    }
    quib::set_rq_tag(rq, answer.tag);
    log_access(0, rq, nullptr);
}
