// Building one custom access-log line from a finished request.
#pragma once

#include <time.h>

#include <string>
#include <string_view>

#include "quib/request.h"

namespace customlog {

// Longest line a format produces, without its newline.
constexpr size_t kMaxLine = 255;
// Longest braced directive argument and longest %t text.
constexpr size_t kMaxArgument = 127;

// Appends text to out as far as out stays within limit bytes.  Double
// quotes, backslashes and control bytes become "\xHH" so that client text
// cannot break the line's layout or forge a line; an escape is never cut in
// half.  Returns false when text did not fit completely.
bool append_escaped(std::string &out, std::string_view text, size_t limit);

// The line for rq according to format (without the newline); now is the
// server clock used by %t.
std::string format_line(std::string_view format, const request &rq, time_t now);

}  // namespace customlog
