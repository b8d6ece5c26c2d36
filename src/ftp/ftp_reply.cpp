// Control-connection replies (codes, multi-line replies) and the line
// splitting of NLST/LIST data.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "ftp/ftp_ctx.h"
#include "quib/config.h"
#include "quib/log.h"
#include "util/raii.h"
#include "config/current.h"

namespace {

// Cuts the bytes an FTP server sends into replies and listing lines. read_reply alternates between
// parse_ftp_srv_answ and blocking reads from the control connection, appending to one buffer until
// a reply is complete; parse_answ splits directory data and hands the lines to a callback. Both
// parsers keep their place in the caller's offset, which stops at the start of an unfinished line
// so that it is read again once more bytes are there.
constexpr int kTrace = LOG_DBG | LOG_FTP;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The copy supplies the terminating NUL that atoi needs. Text without a leading number gives 0,
// which the callers take as no code.
int leading_number(std::string_view s) {
    std::string t(s.substr(0, 12));
    return std::atoi(t.c_str());
}

// Appends a line looked at to the error-page collector (bounded: later text
// is dropped, the conversation goes on).  false when memory is short.
bool collect(ftp_ctx *ctx, std::string_view line) {
    if (!ctx || !ctx->replies) return true;
    if (ctx->replies->used + static_cast<int>(line.size()) > quib::ftp::kMaxCollected) return true;
    return attach_data(line.data(), static_cast<int>(line.size()), ctx->replies) == 0;
}

}  // namespace

// Returns the reply code, 0 when more bytes are needed, or -1 when nothing is unread or memory is
// short. A call may resume inside a multi-line reply, since its first line is also tested for the
// closing form.
extern "C" int parse_ftp_srv_answ(buff *b, int *off, ftp_ctx *ctx) {
    if (!b || !off || !b->data || b->used <= 0 || *off >= b->used) return -1;
    std::string_view all(b->data, static_cast<size_t>(b->used));
    size_t pos = static_cast<size_t>(*off);
    // First line: blanks in front are consumed; it ends at a CR, else a LF.
    while (pos < all.size() && (all[pos] == ' ' || all[pos] == '\t')) ++pos;
    *off = static_cast<int>(pos);
    std::string_view rest = all.substr(pos);
    size_t end = rest.find('\r');
    if (end == std::string_view::npos) end = rest.find('\n');
    if (end == std::string_view::npos) return 0;
    std::string_view line = rest.substr(0, end);
    my_xlog(kTrace, "parse_ftp_srv_answ(): ftp_srv1 <--- `%.*s'\n", static_cast<int>(line.size()), line.data());
    size_t line_end = pos + end + 1;
    if (line_end < all.size() && all[line_end - 1] == '\r' && all[line_end] == '\n') ++line_end;
    if (!collect(ctx, all.substr(pos, line_end - pos))) return -1;
    *off = static_cast<int>(line_end);
    // "220 Ready" ends the reply here with 220; "220-Welcome" has a dash in fourth place and goes
    // on to the loop below.
    if (line.size() > 3 && line[3] == ' ') {
        const int code = leading_number(line);
        if (code != 0) return code;
    }
    // Later lines: the reply ends with "ddd " at the start of a line.
    for (pos = line_end;;) {
        while (pos < all.size() && (all[pos] == '\r' || all[pos] == '\n')) ++pos;
        *off = static_cast<int>(pos);
        if (pos >= all.size()) return 0;
        const size_t next = all.find_first_of("\r\n", pos);
        // *off stays at the start of the partial line, which is not collected yet, so the error
        // page does not get it twice.
        if (next == std::string_view::npos) return 0;
        line = all.substr(pos, next - pos);
        my_xlog(kTrace, "parse_ftp_srv_answ(): ftp_srv2 <--- `%.*s'\n", static_cast<int>(line.size()), line.data());
        line_end = next + 1;
        if (line_end < all.size() && all[next] == '\r' && all[line_end] == '\n') ++line_end;
        if (!collect(ctx, all.substr(pos, line_end - pos))) return -1;
        *off = static_cast<int>(line_end);
        pos = line_end;
        if (line.size() > 3 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) && line[3] == ' ') {
            const int code = leading_number(line);
            if (code != 0) {
                my_xlog(kTrace, "parse_ftp_srv_answ(): Returned %d\n", code);
                return code;
            }
        }
    }
}

// fn gets a NUL-terminated copy that it may change but must not keep; its result is ignored.
// Skipping empty lines also swallows the LF of a CR LF pair. A last line without a line end is not
// delivered, and *off is left at its start.
extern "C" int parse_answ(buff *b, int *off, int (*fn)(char *, void *), void *arg) {
    if (!b || !off || !b->data || b->used <= 0) return -1;
    std::string_view all(b->data, static_cast<size_t>(b->used));
    size_t pos = static_cast<size_t>(*off);
    for (;;) {
        while (pos < all.size() && (all[pos] == '\r' || all[pos] == '\n')) ++pos;
        *off = static_cast<int>(pos);
        if (pos >= all.size()) return 0;
        const size_t end = all.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) return 0;
        std::string line(all.substr(pos, end - pos));
        my_xlog(kTrace, "parse_answ(): Answer: <--- `%s'.\n", line.c_str());
        if (fn) fn(line.data(), arg);
        pos = end + 1;
        *off = static_cast<int>(pos);
    }
}

namespace quib::ftp {

int reply_wait_seconds() {
    return quib::cfg().first_byte_timeout > 0 ? quib::cfg().first_byte_timeout : 60;
}

// rb and *off belong together across calls, as one read can bring several replies: with a 150 and
// a 226 both buffered, the second call returns 226 without touching the socket.
int read_reply(ftp_ctx *ctx, buff *rb, int *off, const char *who, const char *what) {
    char buf[kControlRead];
    const int wait = reply_wait_seconds();
    for (;;) {
        // With nothing unread the parser would answer -1, which is taken below as lack of memory.
        if (rb->used > *off) {
            const int code = parse_ftp_srv_answ(rb, off, ctx);
            if (code < 0) {
                my_xlog(LOG_SEVERE, "%s(): No space at ftp_fill_mem.\n", who);
                return -1;
            }
            if (code > 0) {
                if (code < 100) {
                    my_xlog(LOG_SEVERE, "%s(): Some fatal error at ftp_fill_mem.\n", who);
                    return -1;
                }
                return code;
            }
            // Only unconsumed bytes count, so a long reply made of complete lines passes while an
            // endless line does not.
            if (rb->used - *off > kMaxPendingReply) {
                my_xlog(LOG_SEVERE, "%s(): Some fatal error at ftp_fill_mem.\n", who);
                return -1;
            }
        }
        const int r = readt(ctx->control, buf, sizeof buf, wait);
        if (r <= 0) {
            // A server that stays silent is a gateway time-out.
            fail_with(ctx, r == -2 ? 504 : 502);
            my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "%s(): No server answer after %s in ftp_fill_mem.\n", who,
                    what);
            return -1;
        }
        if (attach_data(buf, r, rb) != 0) {
            my_xlog(LOG_SEVERE, "%s(): No space at ftp_fill_mem.\n", who);
            return -1;
        }
    }
}

// The text must bring its own "\r\n"; nothing is added here.
bool send_command(ftp_ctx *ctx, std::string_view text) {
    return writet(ctx->control, text.data(), static_cast<int>(text.size()), kIoTimeout) >= 0;
}

}  // namespace quib::ftp
