// The debug-log classes by letter, as the server's -x option and the control
// plug-in's "verbosity=" command change them (header-only: nothing here is a
// symbol of the library).
#pragma once

#include <cstdint>
#include <string_view>

#include "quib/log.h"

namespace quibmod {

// The class of a lower-case letter (s f h n d i c b); 0 for any other.
inline uint32_t verbosity_class_of(char lower) {
    switch (lower) {
    case 'b': return LOG_CACHE;
    case 'c': return LOG_NOTICE;
    case 'd': return LOG_DBG;
    case 'f': return LOG_FTP;
    case 'h': return LOG_HTTP;
    case 'i': return LOG_INFO;
    case 'n': return LOG_DNS;
    case 's': return LOG_STOR;
    default:  return 0;
    }
}

// "a" sets every bit, "A" exactly LOG_SEVERE|LOG_PRINT, a lower-case class
// letter sets its class and the upper-case one clears it; other characters
// are passed over.
inline uint32_t apply_verbosity_letters(uint32_t mask, std::string_view letters) {
    for (char c : letters) {
        if (c == 'a') {
            mask = 0xffffffffu;
        } else if (c == 'A') {
            mask = LOG_SEVERE | LOG_PRINT;
        } else if (c >= 'a' && c <= 'z') {
            mask |= verbosity_class_of(c);
        } else if (c >= 'A' && c <= 'Z') {
            mask &= ~verbosity_class_of(static_cast<char>(c - 'A' + 'a'));
        }
    }
    return mask;
}

}  // namespace quibmod
