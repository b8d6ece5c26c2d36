// Internals of the debug log shared with its tests.
#pragma once

#include <stddef.h>

namespace quib {

// Size of the format buffer of my_xlog and verb_printf: formats are cut to
// one byte less.
inline constexpr size_t kFormatBufSize = 256;
// The message part of a debug-log line holds at most this many characters.
inline constexpr size_t kMaxMessage = 263;

// Copies `format` (cut to kFormatBufSize - 1 characters) into `out`, putting
// the error text of `err` in place of each "%m".  A "%m" whose text would
// not fit is left as it is; "%%" is copied untouched, so "%%m" stays a
// literal "%m".  Percent signs inside the error text are doubled so that it
// can never act as a conversion.
void expand_percent_m(const char *format, int err, char (&out)[kFormatBufSize]);

}  // namespace quib
