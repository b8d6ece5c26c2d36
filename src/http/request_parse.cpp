// The request line and the header block of a client request, parsed
// incrementally as the session's buffer grows.
#include <string>
#include <string_view>
#include <utility>

#include "http/bad_request.h"
#include "http/intercepted.h"
#include "http/field_syntax.h"
#include "http/methods.h"
#include "http/parse_text.h"
#include "http/request_headers.h"
#include "http/rq_hash.h"
#include "quib/log.h"
#include "quib/request.h"
#include "util/raii.h"
#include "util/atomic_field.h"

namespace quib {
namespace {

constexpr size_t npos = std::string_view::npos;

// A refused request; the status that goes with the refusal rides in
// rq->code for the session's answer.
int refuse(request *rq, int status = 400) {
    rq->code = status;
    return -1;
}

// Where the line at the front of `data` ends.  A line ends at "\r\n" or at a
// bare "\n"; a carriage return anywhere else, and a NUL, make the message
// invalid at that byte.  A carriage return that is the last byte seen so far
// may still be followed by a line feed, so the line is incomplete: that
// keeps byte-by-byte arrival and arrival all at once parsing the same way.
enum class LineScan { Incomplete, Complete, Invalid };

struct LineEnd {
    size_t length = 0;      // bytes before the terminator
    size_t terminator = 0;  // 1 or 2
};

LineScan scan_line(std::string_view data, LineEnd &end) {
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\n') {
            end = {i, 1};
            return LineScan::Complete;
        }
        if (c == '\r') {
            if (i + 1 == data.size()) return LineScan::Incomplete;
            if (data[i + 1] != '\n') return LineScan::Invalid;
            end = {i, 2};
            return LineScan::Complete;
        }
        if (c == '\0') return LineScan::Invalid;
    }
    return LineScan::Incomplete;
}

// Length of the terminator of the line that ended just before `pos`.
size_t terminator_at(std::string_view data, size_t pos) {
    return data[pos] == '\r' && pos + 1 < data.size() && data[pos + 1] == '\n' ? 2 : 1;
}

// "HTTP/" DIGIT "." DIGIT.  0 for 1.0 and 1.1, 505 for any other version
// written as digits, 400 for text that is no version at all.
int parse_version(std::string_view v, int &major, int &minor) {
    if (v.substr(0, 5) != "HTTP/") return 400;
    v.remove_prefix(5);
    auto digits = [](std::string_view &s, int &out) {
        size_t n = 0;
        long long value = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
            if (value < 1000) value = value * 10 + (s[n] - '0');
            ++n;
        }
        out = static_cast<int>(value);
        s.remove_prefix(n);
        return n > 0;
    };
    if (!digits(v, major) || v.empty() || v[0] != '.') return 400;
    v.remove_prefix(1);
    if (!digits(v, minor) || !v.empty()) return 400;
    return major == 1 && (minor == 0 || minor == 1) ? 0 : 505;
}

// The request line: method SP request-target SP HTTP-version, one blank
// between the parts, visible characters only.
int parse_request_line(std::string_view line, request *rq, int so) {
    const size_t blank = line.find(' ');
    if (blank == npos) return refuse(rq);
    std::string method(line.substr(0, blank));
    if (!is_token(method)) return refuse(rq);
    int code = method_code(method);
    if (code < 0) {
        my_xlog(LOG_SEVERE, "parse_http_request(): Unrecognized method `%s'.\n", method.c_str());
        return refuse(rq);
    }
    char *word = dup_view(method, "parse_http_request(): method");
    if (!word) return -1;
    char *old_method = nullptr;
    {
        MutexGuard g(rq_texts_lock(rq));
        old_method = std::exchange(rq->method, word);
    }
    xfree(old_method);
    rq->meth = code;

    const std::string_view rest = line.substr(blank + 1);
    const size_t second = rest.find(' ');
    if (second == npos) return refuse(rq);  // no version: HTTP/0.9 is not spoken
    const std::string_view target = rest.substr(0, second);
    const std::string_view version_text = rest.substr(second + 1);
    if (target.empty()) return refuse(rq);
    for (unsigned char c : target)
        if (!is_target_byte(c)) return refuse(rq);
    int major = 0, minor = 0;
    if (const int status = parse_version(version_text, major, minor)) return refuse(rq, status);

    std::string authority_or_url(target);
    std::string version(version_text);
    const unsigned pages_before = parser_pages_sent;
    // Parsed aside and published whole under the row lock.
    url parsed_url = rq->url;
    const int parsed = code == METH_CONNECT ? parse_connect_url(authority_or_url.data(), nullptr, &parsed_url, so)
                                            : parse_url(authority_or_url.data(), version.data(), &parsed_url, so);
    if (parsed == 0 && code != METH_CONNECT && !parsed_url.host) take_intercepted_origin(so, parsed_url);
    {
        MutexGuard g(rq_texts_lock(rq));
        rq->url = parsed_url;
    }
    if (parsed != 0) {
        // The URL parser may have sent its own page: the session adds none.
        if (parser_pages_sent != pages_before) rq->flags |= RQ_REFUSAL_SENT;
        return refuse(rq);
    }
    if (code == METH_CONNECT) return 0;
    rq->http_major = major;
    rq->http_minor = minor;
    return 0;
}

// Starts collecting the body that follows the header block.  A chunked
// body is kept as it came (the body reader decodes it), a Content-Length
// body is counted down in leave_to_read.
int start_body(request *rq, std::string_view body) {
    const bool chunked = rq->flags & RQ_HAS_CHUNKED_BODY;
    rq->leave_to_read = chunked ? 0 : rq->content_length;
    rq->data = alloc_buff(64);
    if (!rq->data) {
        my_xlog(LOG_INFO | LOG_DBG, "check_headers(): req_data.\n");
        return -1;
    }
    if (!body.empty() && attach_data(body.data(), static_cast<int>(body.size()), rq->data) != 0)
        return -1;
    if (!chunked) rq->leave_to_read -= static_cast<int>(body.size());
    rq->headers_done = 1;
    return 0;
}

// Logs one header line for tracing, with credentials masked.
void trace_header_line(std::string_view line) {
    if (!(quib::load_relaxed(verbosity_level) & (LOG_DBG | LOG_HTTP))) return;
    if (is_credential_header(line)) {
        size_t colon = line.find(':');
        std::string name(line.substr(0, colon == npos ? line.size() : colon));
        my_xlog(LOG_DBG | LOG_HTTP, "check_headers(): ---> `%s: ***'\n", name.c_str());
        return;
    }
    std::string text(line);
    my_xlog(LOG_DBG | LOG_HTTP, "check_headers(): ---> `%s'\n", text.c_str());
}

// One header line: field-name ":" OWS field-value OWS.  A line that starts
// with a blank (obs-fold, or white space before the first header) and a
// blank before the colon are refused, as RFC 9112 asks of a proxy.
int take_header_line(std::string_view line, request *rq) {
    if (is_blank(line.front())) return refuse(rq);
    const size_t colon = line.find(':');
    if (colon == npos || !is_token(line.substr(0, colon))) return refuse(rq);
    for (unsigned char c : line.substr(colon + 1))
        if (!is_field_value_byte(c)) return refuse(rq);
    trace_header_line(line);
    // The same length sent twice goes upstream once.
    const bool repeated_length =
        (rq->flags & RQ_HAS_CONTENT_LEN) && is_header(line, "Content-Length");
    if (!repeated_length) add_request_av_view(line, rq);  // an empty value is not recorded
    return interpret_header(line, rq) == 0 ? 0 : refuse(rq);
}

int check_headers_view(request *rq, std::string_view data, int *checked, int so) {
    if (rq->headers_done) return 0;

    if (*checked == 0) {
        LineEnd end;
        const LineScan scan = scan_line(data, end);
        if (scan == LineScan::Invalid) return refuse(rq);
        if (scan == LineScan::Incomplete) return 0;
        if (end.length == 0) return refuse(rq);
        if (parse_request_line(data.substr(0, end.length), rq, so) != 0) return -1;
        *checked = static_cast<int>(end.length);
        rq->headers_off = static_cast<int>(end.length + end.terminator);
    }

    for (;;) {
        // *checked is at the terminator of the last line consumed.
        size_t line_start = static_cast<size_t>(*checked) + terminator_at(data, *checked);
        std::string_view rest = data.substr(line_start);
        LineEnd end;
        const LineScan scan = scan_line(rest, end);
        if (scan == LineScan::Invalid) return refuse(rq);
        if (scan == LineScan::Incomplete) {
            // A folded line is refused as soon as its first byte is seen.
            if (!rest.empty() && is_blank(rest.front())) return refuse(rq);
            return 0;
        }
        if (end.length == 0) {
            // An empty line: the header block is complete.
            if (const int status = check_body_framing(rq)) return refuse(rq, status);
            std::string_view body = rest.substr(end.terminator);
            if (rq->content_length <= 0 && !(rq->flags & RQ_HAS_CHUNKED_BODY)) {
                rq->headers_done = 1;
                *checked = static_cast<int>(line_start + end.terminator);
                return 0;
            }
            if (start_body(rq, body) != 0) return -1;
            *checked = static_cast<int>(data.size());
            return 0;
        }
        if (take_header_line(rest.substr(0, end.length), rq) != 0) return -1;
        *checked = static_cast<int>(line_start + end.length);
    }
}

}  // namespace
}  // namespace quib

extern "C" int check_headers(request *rq, char *start, char *end, int *checked, int client_so) {
    if (!rq || !start || !end || end < start || !checked || *checked < 0 ||
        *checked > end - start)
        return -1;
    return quib::check_headers_view(rq, std::string_view(start, static_cast<size_t>(end - start)),
                                    checked, client_so);
}

extern "C" int parse_http_request(char *line, request *rq, int client_so) {
    if (!line || !rq) return -1;
    return quib::parse_request_line(line, rq, client_so);
}

extern "C" int add_request_av(char *line, request *rq) {
    if (!line || !rq) return -1;
    return quib::add_request_av_view(line, rq);
}
