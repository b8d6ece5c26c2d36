// The conditional request of a revalidation and what it found out.
#pragma once

#include "quib/cache.h"
#include "quib/request.h"

namespace quib::engine {

struct validation {
    mem_obj *answer = nullptr;  // a new private object holding the answer's headers
    bool not_modified = false;  // the stored copy holds and was updated
    bool gone = false;          // the connection closed before any answer byte
    bool reusable = false;      // a bodiless answer ended cleanly: the connection may be kept
    bool failed() const { return !answer && !not_modified; }
};

// Asks over `server_so` whether obj still holds.  With `client_condition`
// the client's own If-None-Match / If-Modified-Since go upstream and a 304
// is the client's (the stored copy is left as it is); otherwise the stored
// ETag and Last-Modified do, and a 304 refreshes the stored copy.  With
// `keep_open` the request asks for a persistent connection.
validation ask_upstream(int server_so, request *rq, const char *method, mem_obj *obj, int via_proxy,
                        bool client_condition, bool keep_open = false);

// Takes the fields and times of `answer` (a 304, or a HEAD answer that
// matched) into the stored copy `old_obj`, and judges its freshness anew.
void refresh_stored_copy(request *rq, mem_obj *old_obj, mem_obj *answer);

// After a 200 answer to a HEAD request: the stored GET copy the request
// would have been given is refreshed from it when their validators and
// length agree, and dropped when they do not (RFC 9111 section 4.3.5).
void freshen_from_head(request *rq, mem_obj *head_answer);

}  // namespace quib::engine
