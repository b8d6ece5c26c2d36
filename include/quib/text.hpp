// Small text helpers for the parsers of the core and of the C++ plug-ins
// (header-only: nothing here is a symbol of the library).
//
// Three ideas of white space, each with its own name:
//   blank       space and horizontal tab (HTTP's optional white space);
//   line space  a blank or a line end (CR, LF): the separators of the
//               line-oriented files and commands;
//   C space     what isspace() takes in the "C" locale (also VT and FF),
//               for the scanners that read like the C library does.
// Letters compare without case in ASCII only.
#pragma once

#include <strings.h>

#include <string_view>

namespace quibmod {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_line_space(char c) { return is_blank(c) || c == '\r' || c == '\n'; }
inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}

inline std::string_view trim_blanks(std::string_view s) {
    s = skip_blanks(s);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

inline std::string_view skip_line_space(std::string_view s) {
    while (!s.empty() && is_line_space(s.front())) s.remove_prefix(1);
    return s;
}

inline std::string_view skip_c_space(std::string_view s) {
    while (!s.empty() && is_c_space(s.front())) s.remove_prefix(1);
    return s;
}

inline bool equals_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

inline bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

inline bool contains_nocase(std::string_view s, std::string_view needle) {
    for (size_t i = 0; i + needle.size() <= s.size(); ++i)
        if (strncasecmp(s.data() + i, needle.data(), needle.size()) == 0) return true;
    return false;
}

// A configuration line "keyword value": true when line begins with keyword
// (letter case ignored), with value the rest after the blanks behind it.
inline bool keyword_value(std::string_view line, std::string_view keyword, std::string_view &value) {
    if (!starts_with_nocase(line, keyword)) return false;
    value = skip_blanks(line.substr(keyword.size()));
    return true;
}

}  // namespace quibmod
