// Pure decisions of the client session's dispatch.
#include "http/session_rules.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "http/dispatch.h"

namespace quib {

int request_proto(const char *scheme) {
    // https:// documents follow every rule of http:// ones; only the
    // connection upstream differs (and their keys keep them apart).
    if (scheme && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0)) return RQ_PROTO_HTTP;
    if (scheme && strcasecmp(scheme, "ftp") == 0) return RQ_PROTO_FTP;
    return RQ_PROTO_OTHER;
}

bool uncacheable_request(const request *rq) {
    // A request with Authorization may still be answered from, and its
    // answer kept in, the cache where the answer allows it (RFC 9111
    // section 3.5); the engine decides that once the answer is known.
    return rq->meth != METH_GET || (rq->flags & RQ_HAS_NO_STORE) || rq->url.login != nullptr;
}

// A word matches anywhere in the path, case-sensitively: "cgi" matches "/a/cgi-bin/x". A null path
// or empty list matches nothing.
bool stop_cache_matches(const string_list *words, const char *path) {
    if (!path) return false;
    for (const string_list *w = words; w; w = w->next)
        if (w->string && std::strstr(path, w->string)) return true;
    return false;
}

int directive_rflags(const request *rq, int age, int lifetime, bool *stale_lifetime_log) {
    int rflags = 0;
    if (stale_lifetime_log) *stale_lifetime_log = false;
    if (rq->flags & RQ_HAS_CONTENT_LEN) return 0;
    const int life = lifetime < 0 ? -lifetime : lifetime;
    if ((rq->flags & RQ_HAS_MAX_AGE) && age > rq->max_age) rflags |= RFLAG_MUST_REVALIDATE;
    if (rq->flags & RQ_HAS_MAX_STALE) {
        if (lifetime < 0) rflags |= RFLAG_HEURISTIC;
        if (life < rq->max_stale) {
            if (stale_lifetime_log) *stale_lifetime_log = true;
            rflags |= RFLAG_MUST_REVALIDATE;
        } else if (life < age) {
            rflags |= RFLAG_SERVE_STALE;
        }
    }
    if (rq->flags & RQ_HAS_MIN_FRESH) {
        if (lifetime < 0) rflags |= RFLAG_HEURISTIC;
        if (life < static_cast<long long>(age) + rq->min_fresh) rflags |= RFLAG_MUST_REVALIDATE;
    }
    return rflags;
}

}  // namespace quib
