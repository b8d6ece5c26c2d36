// The HTTP-date of RFC 9110 section 5.6.7, read exactly: IMF-fixdate,
// rfc850-date or asctime-date, each character where the grammar puts it.
// The freshness fields (Expires, Date, Last-Modified) are read with it, so
// that a date in any other shape counts as no date at all instead of a
// guess.  The lenient http_date() stays for what clients send.
#pragma once

#include <ctime>
#include <string_view>

namespace quib {

// True with *result set when `text` (without surrounding blanks) is one of
// the three forms with a real calendar day and time of day.  `now` places
// the two-digit year of an rfc850-date: a year more than 50 years ahead of
// it is the most recent past year with those digits.
bool parse_http_date_exact(std::string_view text, time_t now, time_t *result);

}  // namespace quib
