// The byte classes of HTTP/1.1 message syntax (RFC 9110 5.6, RFC 9112 2-5),
// used by the request parser to refuse a malformed line at the byte where
// it goes wrong.
#pragma once

#include <string_view>

#include "util/text.h"

namespace quib {

// tchar: the characters of a method word or a field name.
inline bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

inline bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// A byte a field value may hold: visible characters, obs-text, blank and tab.
// CR, LF, NUL and the other controls never may.
inline bool is_field_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// A byte of a request target: visible ASCII only (no blank, no control).
inline bool is_target_byte(unsigned char c) { return c > 0x20 && c < 0x7f; }

}  // namespace quib
