// The bad-request page belongs to the client session (quib/session.h); the
// parsers answer a client through it.
#pragma once

#include "quib/request.h"
#include "quib/session.h"

// A parser already sent the client its refusal page: the session sends no
// second one (request flag, session-internal).
#define RQ_REFUSAL_SENT 0x400000u

namespace quib {

// Pages the parsers sent on this thread: a caller that sees the count move
// knows the client has its answer.
inline thread_local unsigned parser_pages_sent = 0;

inline void answer_bad_request(int so, const char *reason, const char *detail, int code) {
    if (so > 0) {
        say_bad_request(so, reason, detail, code, nullptr);
        ++parser_pages_sent;
    }
}

}  // namespace quib
