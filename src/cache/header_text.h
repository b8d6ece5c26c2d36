// Small readers for response header text shared by the header parser and
// the header helpers.
#pragma once

#include <climits>
#include <cstddef>
#include <string_view>

#include "quib/util.h"
#include "util/text.h"

namespace quib {

// The value of list's first header named `name`, in any case (a trailing
// ':' on either is ignored); "" for a header without a value, nullptr when
// there is none.
inline const char *header_value(const av *list, std::string_view name) {
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    for (const av *a = list; a; a = a->next) {
        if (!a->attr) continue;
        std::string_view attr(a->attr);
        if (!attr.empty() && attr.back() == ':') attr.remove_suffix(1);
        if (equals_nocase(attr, name))
            return a->val ? a->val : "";
    }
    return nullptr;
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

// Calls each(name) for the names of a list separated by commas and blanks
// (Vary, Connection); false when each returned false and the walk stopped.
template <typename Each> bool for_each_list_name(std::string_view list, Each each) {
    constexpr std::string_view kSeparators = " \t,";
    while (!list.empty()) {
        const size_t start = list.find_first_not_of(kSeparators);
        if (start == std::string_view::npos) break;
        list.remove_prefix(start);
        const size_t end = list.find_first_of(kSeparators);
        const std::string_view name = list.substr(0, end);
        list.remove_prefix(end == std::string_view::npos ? list.size() : end);
        if (!each(name)) return false;
    }
    return true;
}

// Calls each(member) for the members of a Vary value: between commas,
// blanks around them dropped, empty ones skipped (RFC 9110 section 5.6.1);
// false when each returned false and the walk stopped.
template <typename Each> bool for_each_vary_member(std::string_view list, Each each) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view member = trim_blanks(list.substr(0, comma));
        if (!member.empty() && !each(member)) return false;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

inline int clamp_int(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace quib
