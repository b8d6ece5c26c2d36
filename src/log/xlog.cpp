// my_xlog and verb_printf: the debug log's one entry point and the start-up
// chatter of -v, both with the "%m" conversion.
#include "log/xlog.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string_view>

#include "util/clock.h"
#include "quib/log.h"
#include "util/atomic_field.h"

extern "C" {
uint32_t verbosity_level = DEFAULT_VERBOSITY;
int verbose_startup = 0;
}

namespace quib {

void expand_percent_m(const char *format, int err, char (&out)[kFormatBufSize])
{
    // The format as the callers' buffer would hold it: at most 255 characters.
    std::string_view in(format ? format : "");
    if (in.size() > kFormatBufSize - 1) in = in.substr(0, kFormatBufSize - 1);

    char text[kFormatBufSize];      // error text with its '%' doubled, cut to 255
    size_t text_len = 0;
    bool have_text = false;

    size_t o = 0;
    for (size_t i = 0; i < in.size();) {
        if (in[i] != '%') { out[o++] = in[i++]; continue; }
        if (i + 1 >= in.size()) break;          // a lone '%' left by the cut
        if (in[i + 1] != 'm') {                 // "%%" and real conversions
            out[o++] = in[i++];
            out[o++] = in[i++];
            continue;
        }
        if (!have_text) {
            char raw[kFormatBufSize];
            STRERROR_R(err, raw, sizeof raw);
            for (const char *p = raw; *p && text_len + 2 < sizeof text; ++p) {
                if (*p == '%') text[text_len++] = '%';
                text[text_len++] = *p;
            }
            have_text = true;
        }
        size_t rest = in.size() - i;            // from the "%m" to the end
        if (o + text_len + rest < kFormatBufSize) {
            memcpy(out + o, text, text_len);
            o += text_len;
        } else {                                // does not fit: keep "%m"
            out[o++] = '%';
            out[o++] = 'm';
        }
        i += 2;
    }
    out[o] = 0;
}

}  // namespace quib

namespace {

// Puts errno back on every way out, so that logging never disturbs the
// caller's error handling.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    int saved() const { return saved_; }
private:
    int saved_;
};

}  // namespace

namespace {

// Local time with its offset from UTC, e.g. 2026-12-24T13:20:05+01:00, so
// lines from servers in different zones (and across a DST change) compare.
void iso8601_stamp(time_t now, char *out, size_t size) {
    tm local{};
    if (!localtime_r(&now, &local) || strftime(out, size, "%Y-%m-%dT%H:%M:%S", &local) == 0) {
        snprintf(out, size, "%lld", static_cast<long long>(now));
        return;
    }
    const long off = local.tm_gmtoff;
    const long mins = (off < 0 ? -off : off) / 60;
    const size_t used = strlen(out);
    snprintf(out + used, size - used, "%c%02ld:%02ld", off < 0 ? '-' : '+', mins / 60, mins % 60);
}

// Prints an expanded format on standard output at once; errno as the caller
// saw it, for any "%m" left as it is.
void print_now(const char *fmt, int saved_errno, va_list ap)
{
    errno = saved_errno;
    vprintf(fmt, ap);
    fflush(stdout);
}

}  // namespace

extern "C" void my_xlog(int cls, const char *format, ...)
{
    if (!(static_cast<uint32_t>(cls) & quib::load_relaxed(verbosity_level)))
        return;
    ErrnoKeeper keep;

    char fmt[quib::kFormatBufSize];
    quib::expand_percent_m(format, keep.saved(), fmt);

    if (cls != LOG_PRINT) {
        char stamp[40];
        iso8601_stamp(quib::clock_now(), stamp, sizeof stamp);

        char line[sizeof stamp + 40 + quib::kMaxMessage + 1];
        int prefix = snprintf(line, sizeof line, "%s [%p]", stamp,
                              reinterpret_cast<void *>(pthread_self()));
        if (prefix < 0) prefix = 0;
        if (static_cast<size_t>(prefix) > sizeof line - quib::kMaxMessage - 1)
            prefix = static_cast<int>(sizeof line - quib::kMaxMessage - 1);
        char *msg = line + prefix;

        va_list ap;
        va_start(ap, format);
        errno = keep.saved();                   // for any "%m" left as it is
        int n = vsnprintf(msg, quib::kMaxMessage + 1, fmt, ap);
        va_end(ap);
        if (n < 0) {
            msg[0] = 0;
        } else if (static_cast<size_t>(n) > quib::kMaxMessage) {
            // Cut, but keep the line a line: the next one starts on its own.
            msg[quib::kMaxMessage - 1] = '\n';
        }
        write_log_file(line, &debug_log);
    }
    if (cls & LOG_PRINT) {
        va_list ap;
        va_start(ap, format);
        print_now(fmt, keep.saved(), ap);
        va_end(ap);
    }
    flush_some_log_file(&debug_log);
}

extern "C" void verb_printf(const char *format, ...)
{
    if (!quib::load_relaxed(verbose_startup)) return;
    ErrnoKeeper keep;
    char fmt[quib::kFormatBufSize];
    quib::expand_percent_m(format, keep.saved(), fmt);
    va_list ap;
    va_start(ap, format);
    print_now(fmt, keep.saved(), ap);
    va_end(ap);
}
