// Checks of programming errors that must stop the process with a message
// naming the broken condition.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quib {

[[noreturn]] inline void fail_check(const char *text, const char *where) {
    std::fprintf(stderr, "%s(): Assertion '%s' failed.\n", where, text);
    std::fflush(stderr);
    std::abort();
}

}  // namespace quib

// QUIB_REQUIRE(rows > 0, "rows > 0") aborts with that text when false.
#define QUIB_REQUIRE(cond, text) \
    do { if (!(cond)) ::quib::fail_check(text, __func__); } while (0)
