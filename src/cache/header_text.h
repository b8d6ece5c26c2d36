// Small readers for response header text shared by the header parser and
// the header helpers.
#pragma once

#include <strings.h>

#include <climits>
#include <cstddef>
#include <string_view>

#include "quib/util.h"

namespace quib {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view skip_blanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    return s.substr(i);
}

inline std::string_view trim_blanks(std::string_view s) {
    s = skip_blanks(s);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The value of list's first header named `name`, in any case (a trailing
// ':' on either is ignored); "" for a header without a value, nullptr when
// there is none.
inline const char *header_value(const av *list, std::string_view name) {
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    for (const av *a = list; a; a = a->next) {
        if (!a->attr) continue;
        std::string_view attr(a->attr);
        if (!attr.empty() && attr.back() == ':') attr.remove_suffix(1);
        if (attr.size() == name.size() && strncasecmp(attr.data(), name.data(), name.size()) == 0)
            return a->val ? a->val : "";
    }
    return nullptr;
}

inline bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

inline bool contains_nocase(std::string_view s, std::string_view word) {
    for (size_t i = 0; i + word.size() <= s.size(); ++i)
        if (strncasecmp(s.data() + i, word.data(), word.size()) == 0) return true;
    return false;
}

// Leading decimal number of s (blanks and a sign allowed), clamped to the
// range of long long; `ok` tells whether any digit was read.
inline long long read_number(std::string_view s, bool *ok = nullptr) {
    s = skip_blanks(s);
    bool negative = false;
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    long long value = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        digits = true;
        const int d = s[i] - '0';
        if (value > (LLONG_MAX - d) / 10) { value = LLONG_MAX; continue; }
        value = value * 10 + d;
    }
    if (ok) *ok = digits;
    return negative ? -value : value;
}

inline int clamp_int(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace quib
