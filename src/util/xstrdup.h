// Copies of C strings in memory from xmalloc (freed with xfree).
#pragma once

#include <climits>
#include <cstring>

#include "quib/util.h"

namespace quib {

// Copy of s, or nullptr when s is absent, too long or memory is short.
inline char *xstrdup(const char *s, const char *what) {
    if (!s) return nullptr;
    const size_t len = std::strlen(s);
    if (len >= static_cast<size_t>(INT_MAX)) return nullptr;
    auto *copy = static_cast<char *>(xmalloc(static_cast<int>(len + 1), what));
    if (copy) std::memcpy(copy, s, len + 1);
    return copy;
}

// Replaces the xmalloc'ed text `field` by a copy of text (which may be the
// field's own text): a request's log fields, for instance.
inline void set_rq_text(char *&field, const char *text) {
    char *copy = xstrdup(text, "set_rq_text()");
    xfree(field);
    field = copy;
}

}  // namespace quib
