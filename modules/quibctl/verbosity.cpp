/*
 * Turns a class mask into letters by testing the table rows in turn, so the table fixes the output
 * order; a mask matching no row gives an empty string.
 */
#include "verbosity.h"

#include "quib/log.h"

namespace qbctl {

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
