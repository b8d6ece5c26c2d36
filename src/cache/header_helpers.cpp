// Helpers over an object's parsed header list: header names, the version
// downgrade towards older clients, chunked coding and the Vary marks.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "cache/header_text.h"
#include "quib/cache.h"
#include "quib/log.h"

namespace {

// Value of the object's first header whose name begins with `name`.
const char *obj_header(mem_obj *obj, const char *name) {
    for (av *a = obj ? obj->headers : nullptr; a; a = a->next)
        if (header_is(a, name)) return a->val;
    return nullptr;
}

// The request's value of the header named exactly `name` (any case).
const char *request_header(request *rq, std::string_view name) {
    return quib::header_value(rq->av_pairs, name);
}

}  // namespace

extern "C" int header_is(av *a, const char *name) {
    if (!a || !a->attr || !name) return 0;
    return quib::starts_with_nocase(a->attr, name);
}

extern "C" int is_internal_header(av *a) {
    if (!a || !a->attr) return 0;
    return std::strncmp(a->attr, INTERNAL_HEADER_PREFIX, std::strlen(INTERNAL_HEADER_PREFIX)) == 0;
}

extern "C" int is_chunked(mem_obj *obj) {
    const char *te = obj_header(obj, "Transfer-Encoding");
    return te && quib::starts_with_nocase(quib::skip_blanks(te), "chunked");
}

extern "C" int downgrade(request *rq, mem_obj *obj) {
    if (!rq || !obj) return 0;
    int flags = 0;
    if (rq->http_major < obj->http_major ||
        (rq->http_major == obj->http_major && rq->http_minor < obj->http_minor)) {
        flags |= DOWNGRADE_VERSION;
        // An older client cannot read chunks: it gets the body decoded.
        if (is_chunked(obj)) {
            my_xlog(LOG_HTTP | LOG_DBG, "downgrade(): Turn on Chunked Gateway.\n");
            flags |= DOWNGRADE_CHUNKED;
        }
    }
    return flags;
}

extern "C" void process_vary_headers(mem_obj *obj, request *rq) {
    if (!obj || !rq || !rq->av_pairs) return;
    const char *vary = obj_header(obj, "Vary:");
    if (!vary) return;
    my_xlog(LOG_HTTP | LOG_DBG, "process_vary_headers(): Vary = `%s'\n", vary);
    const std::string value(vary);   // the list grows while marks are added
    quib::for_each_list_name(value, [&](std::string_view listed) {
        const std::string name(listed);
        my_xlog(LOG_HTTP | LOG_DBG, "process_vary_headers(): Chk hdr: %s\n", name.c_str());
        if (const char *rq_value = request_header(rq, name)) {
            const std::string mark = INTERNAL_RQ_PREFIX + name + ":";
            insert_header_to_obj(mark.c_str(), rq_value, obj);
        }
        return true;
    });
    my_xlog(LOG_HTTP | LOG_DBG, "process_vary_headers(): Vary = `%s'\n", value.c_str());
}
