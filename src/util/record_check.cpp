/*
 * Reports a failed record check and aborts, and tells check_record() whether a record's word is
 * readable before it reads it.
 */
#include "util/record_check.h"

#include <cstdio>
#include <cstdlib>

#if defined(QUIB_RECORD_CHECK_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace quib {

namespace {

const char *what_it_is(uint32_t found, RecordFault fault) {
    // The fault is tested before found, which check_record() passes as 0 for these two and which
    // would read as zeroed.
    if (fault == RecordFault::Null) return "a null pointer";
    if (fault == RecordFault::Unreadable) return "freed memory, or not a record";
    if (found == kDeadRecord) return "a destroyed record";
    if (found == 0) return "never built, or zeroed";
    return "not a record of this type";
}

}  // namespace

void fail_record_check(const char *type, uint32_t expected, uint32_t found, RecordFault fault, const char *file,
                       int line, const char *func) {
    std::fprintf(stderr, "record check failed: %s at %s:%d in %s(): expected 0x%08x, found 0x%08x (%s)\n", type,
                 file, line, func, expected, found, what_it_is(found, fault));
    // abort() need not flush stdio buffers.
    std::fflush(stderr);
    std::abort();
}

bool record_word_readable(const void *p) {
#if defined(QUIB_RECORD_CHECK_ASAN)
    // Null means none of the 4 bytes is poisoned.
    return !__asan_region_is_poisoned(const_cast<void *>(p), sizeof(uint32_t));
#else
    // Freed memory passes here; the word it holds then decides.
    return p != nullptr;
#endif
}

}  // namespace quib
