// Reading one request body after its header block.
#pragma once

#include <time.h>

#include <string>

#include "quib/request.h"

namespace quib {

struct BodyLimits {
    int    wait_seconds = 100;      // one wait for input
    time_t total_seconds = 600;     // the whole request, from the session start
    int    max_bytes = 8 << 20;     // the body as it goes upstream
};

enum class BodyResult {
    Done,      // rq->data holds exactly the body; rq->content_length is its length
    Closed,    // the client closed before the end of the body
    TooSlow,   // the total time ran out
    Failed,    // read error
    NoMemory,
    Invalid,   // the chunked framing is broken
    TooLarge,  // the body exceeds max_bytes
};

// Reads exactly one body: rq->content_length bytes, or a chunked body
// (RQ_HAS_CHUNKED_BODY).  rq->data holds what came with the header block
// and afterwards exactly the body, nothing after it.  A chunked body is
// decoded and becomes a body with a length: "Transfer-Encoding" leaves the
// request's header list and "Content-Length" joins it, so what goes upstream
// is framed by the length alone.  started is the session's start on the
// server clock.
// rest, when given, receives the bytes read past the end of a chunked body
// (the next request on the connection).
BodyResult read_request_body(int so, request *rq, time_t started,
                             const BodyLimits &limits = BodyLimits{}, std::string *rest = nullptr);

}  // namespace quib
