#include "verbosity.h"

#include "quib/log.h"

namespace qbctl {

namespace {

uint32_t class_of_letter(char lower) {
    switch (lower) {
    case 's': return LOG_STOR;
    case 'f': return LOG_FTP;
    case 'h': return LOG_HTTP;
    case 'n': return LOG_DNS;
    case 'd': return LOG_DBG;
    case 'i': return LOG_INFO;
    case 'c': return LOG_NOTICE;
    case 'b': return LOG_CACHE;
    default:  return 0;
    }
}

}  // namespace

uint32_t apply_verbosity_letters(uint32_t mask, std::string_view letters) {
    for (char c : letters) {
        if (c == 'a') {
            mask = 0xffffffffu;
        } else if (c == 'A') {
            mask = LOG_SEVERE | LOG_PRINT;
        } else if (c >= 'a' && c <= 'z') {
            mask |= class_of_letter(c);
        } else if (c >= 'A' && c <= 'Z') {
            mask &= ~class_of_letter(static_cast<char>(c - 'A' + 'a'));
        }
    }
    return mask;
}

std::string verbosity_letters(uint32_t mask) {
    struct Letter {
        uint32_t cls;
        char     letter;
    };
    static constexpr Letter order[] = {
        {LOG_NOTICE, 'c'}, {LOG_DBG, 'd'},  {LOG_FTP, 'f'},  {LOG_HTTP, 'h'},   {LOG_CACHE, 'b'},
        {LOG_INFO, 'i'},   {LOG_DNS, 'n'},  {LOG_STOR, 's'}, {LOG_SEVERE, 'E'},
    };
    std::string out;
    for (const Letter &l : order) {
        if (mask & l.cls) out.push_back(l.letter);
    }
    return out;
}

}  // namespace qbctl
