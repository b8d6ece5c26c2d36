// STRERROR_R: the text of an error number in the caller's buffer, whichever
// flavour of strerror_r the C library offers.
#include <string.h>

#include "quib/log.h"

namespace {

// XSI flavour: fills the buffer itself and reports failure by its result.
[[maybe_unused]] char *take_result(int rc, int err, char *buf, int len)
{
    if (rc != 0) {
        my_xlog(LOG_DBG, "STRERROR_R(): strerror_r() returned (-1), errno = %d\n", err);
        if (len > 0) buf[0] = 0;
    }
    return buf;
}

// GNU flavour: may return a constant text instead of filling the buffer.
[[maybe_unused]] char *take_result(const char *text, int, char *buf, int len)
{
    if (text != buf && len > 0) {
        size_t n = text ? strnlen(text, static_cast<size_t>(len) - 1) : 0;
        if (n) memcpy(buf, text, n);
        buf[n] = 0;
    }
    return buf;
}

}  // namespace

extern "C" char *STRERROR_R(int err, char *buf, int len)
{
    if (!buf || len <= 0) return buf;
    buf[0] = 0;
    return take_result(strerror_r(err, buf, static_cast<size_t>(len)), err, buf, len);
}
