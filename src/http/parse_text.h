// Small scanning helpers shared by the request and URL parsers.  They work on
// views of the client's bytes and never write into them.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>

#include "quib/util.h"
#include "util/text.h"

namespace quib {

// Reads a decimal integer the way "%d" does: leading white space, an optional
// sign, at least one digit.  Values beyond the int range saturate instead of
// being undefined.  On success *s is advanced past the number.
inline bool scan_int(std::string_view &s, int &out) {
    std::string_view t = skip_c_space(s);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    size_t digits = 0;
    int64_t value = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') {
        if (value <= INT_MAX) value = value * 10 + (t[digits] - '0');
        ++digits;
    }
    if (digits == 0) return false;
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    out = static_cast<int>(value);
    s = t.substr(digits);
    return true;
}

// Matches "WORD = %d" where the blanks around "=" stand for any amount of
// white space, none included.
inline bool scan_word_eq_int(std::string_view s, std::string_view word, int &out) {
    if (!starts_with_nocase(s, word)) return false;
    s = skip_c_space(s.substr(word.size()));
    if (s.empty() || s[0] != '=') return false;
    s.remove_prefix(1);
    return scan_int(s, out);
}

// An xmalloc'ed, zero-terminated copy of v (nullptr when out of memory).
inline char *dup_view(std::string_view v, const char *what) {
    auto *p = static_cast<char *>(xmalloc(static_cast<int>(v.size() + 1), what));
    if (!p) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) p[i] = v[i];
    p[v.size()] = '\0';
    return p;
}

inline char *dup_lower(std::string_view v, const char *what) {
    char *p = dup_view(v, what);
    if (p)
        for (char *c = p; *c; ++c)
            if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    return p;
}

}  // namespace quib
