/*
 * Turns a refusal code into the two texts an answer needs: the message in the chosen language and
 * the value of the status line. Both language tables are in code order, so a new code needs an
 * entry at the same place in each and a larger kCodeCount.
 */
#include "err_messages.h"

#include "quib/session.h"

namespace errmod {

namespace {

constexpr const char *kEnglishTexts[kCodeCount] = {
    "Bad formed request or url",
    "Bad port",
    "Access denied to this domain",
    "DNS error, can't resolve",
    "Internal error",
    "Access denied",
    "Data transfer error",
    "Denied by ACL",
};

// The same messages in Russian, as KOI8-R bytes.
constexpr const char *kRussianTexts[kCodeCount] = {
    "\xee\xc5\xd7\xc5\xd2\xce\xcf \xd3\xc6\xcf\xd2\xcd\xc9\xd2\xcf\xd7\xc1\xce\xce\xd9\xca URL",
    "\xfa\xc1\xd0\xd2\xc5\xdd\xc5\xce\xce\xd9\xca \xd0\xcf\xd2\xd4",
    "\xeb \xc4\xcf\xcd\xc5\xce\xd5 \xc4\xcf\xd3\xd4\xd5\xd0 \xda\xc1\xd0\xd2\xc5\xdd\xc5\xce",
    "\xef\xdb\xc9\xc2\xcb\xc1 DNS, \xce\xc5\xd7\xcf\xda\xcd\xcf\xd6\xce\xcf \xcf\xd0\xd2\xc5\xc4"
    "\xc5\xcc\xc9\xd4\xd8 \xc1\xc4\xd2\xc5\xd3 \xcd\xc1\xdb\xc9\xce\xd9",
    "\xf7\xce\xd5\xd4\xd2\xc5\xce\xce\xd1\xd1 \xcf\xdb\xc9\xc2\xcb\xc1",
    "\xe4\xcf\xd3\xd4\xd5\xd0 \xda\xc1\xd0\xd2\xc5\xdd\xc5\xce",
    "\xef\xdb\xc9\xc2\xcb\xc1 \xd0\xc5\xd2\xc5\xc4\xc1\xde\xc9 \xc4\xc1\xce\xce\xd9\xc8",
    "\xe4\xcf\xd3\xd4\xd5\xd0 \xda\xc1\xd0\xd2\xc5\xdd\xc5\xce ACL",
};

}  // namespace

const char *message(int code, int language) {
    // Codes start at 1 and the tables at 0: code 2 reads entry 1, "Bad port", while 0 or 9 becomes
    // 5 and reads entry 4.
    if (code < 1 || code > kCodeCount) code = kCodeInternal;
    return (language == kRussian ? kRussianTexts : kEnglishTexts)[code - 1];
}

const char *status_value(int code) {
    return code == 3 || code == 6 || code == 8 ? "403 Forbidden" : "400 Bad Request";
}

std::string status_value(int code, int status) {
    // A status of 0 falls outside the range, so the code alone decides.
    if (status < 100 || status > 599) return status_value(code);
    return std::to_string(status) + " " + quib_status_text(status);
}

}  // namespace errmod
