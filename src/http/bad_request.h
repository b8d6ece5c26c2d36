// The bad-request page belongs to the client session.  The parsers answer a
// client through it; it is declared weak so the parsers also link (and are
// tested) in builds without the session, where no page is sent.
#pragma once

#include "quib/request.h"

extern "C" void say_bad_request(int so, const char *reason, const char *detail, int code,
                                request *rq) __attribute__((weak));

namespace quib {

inline void answer_bad_request(int so, const char *reason, const char *detail, int code) {
    if (so > 0 && say_bad_request) say_bad_request(so, reason, detail, code, nullptr);
}

}  // namespace quib
