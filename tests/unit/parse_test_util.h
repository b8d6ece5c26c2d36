// Shared helpers of the request and URL parser tests.
#pragma once

#include <string>
#include <vector>

#include "quib/request.h"

namespace quib_test {

inline std::string str_or_null(const char *s) { return s ? std::string(s) : std::string("(null)"); }

// One bad-request page the parsers asked the session to send.
struct Page {
    int so;
    std::string reason, detail;
    int code;
};

// Pages recorded by the test's say_bad_request.
std::vector<Page> &pages();

}  // namespace quib_test
