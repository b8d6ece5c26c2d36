// The request line and the header block of a client request, parsed
// incrementally as the session's buffer grows.
#include <string>
#include <string_view>

#include "http/methods.h"
#include "http/parse_text.h"
#include "http/request_headers.h"
#include "quib/log.h"
#include "quib/request.h"

namespace quib {
namespace {

constexpr size_t npos = std::string_view::npos;

// Where a line starting at the front of `data` ends.  A line ends at "\r\n",
// "\n", or a carriage return not followed by a line feed.  A carriage return
// that is the last byte seen so far may still be followed by a line feed, so
// the line counts as incomplete: that keeps byte-by-byte arrival and arrival
// all at once parsing the same way.
struct LineEnd {
    size_t length;      // bytes before the terminator
    size_t terminator;  // 1 or 2
};

bool find_line_end(std::string_view data, LineEnd &end) {
    size_t i = data.find_first_of("\r\n");
    if (i == npos) return false;
    if (data[i] == '\n') {
        end = {i, 1};
        return true;
    }
    if (i + 1 == data.size()) return false;
    end = {i, data[i + 1] == '\n' ? 2u : 1u};
    return true;
}

// Length of the terminator of the line that ended just before `pos`.
size_t terminator_at(std::string_view data, size_t pos) {
    return data[pos] == '\r' && pos + 1 < data.size() && data[pos + 1] == '\n' ? 2 : 1;
}

// The request line: method word, URL and version.
int parse_request_line(std::string_view line, request *rq, int so) {
    size_t blank = line.find(' ');
    if (blank == npos) return -1;
    std::string method(line.substr(0, blank));
    int code = method_code(method);
    if (code < 0) {
        my_xlog(LOG_SEVERE, "parse_http_request(): Unrecognized method `%s'.\n", method.c_str());
        return -1;
    }
    char *word = dup_view(method, "parse_http_request(): method");
    if (!word) return -1;
    xfree(rq->method);
    rq->method = word;
    rq->meth = code;

    std::string_view rest = line.substr(blank + 1);
    size_t h = rest.rfind('H');
    if (code == METH_CONNECT) {
        std::string authority(h == npos ? rest : rest.substr(0, h));
        return parse_connect_url(authority.data(), nullptr, &rq->url, so);
    }
    if (h == npos || h == 0) return -1;
    std::string target(rest.substr(0, h - 1));
    std::string version(rest.substr(h));
    if (parse_url(target.data(), version.data(), &rq->url, so) != 0) return -1;

    std::string_view v = version;
    if (v.substr(0, 5) != "HTTP/") return -1;
    v.remove_prefix(5);
    int major = 0, minor = 0;
    if (!scan_int(v, major) || v.empty() || v[0] != '.') return -1;
    v.remove_prefix(1);
    if (!scan_int(v, minor)) return -1;
    rq->http_major = major;
    rq->http_minor = minor;
    return 0;
}

// Starts collecting the body that follows the header block.
int start_body(request *rq, std::string_view body) {
    rq->leave_to_read = rq->content_length;
    rq->data = alloc_buff(64);
    if (!rq->data) {
        my_xlog(LOG_INFO | LOG_DBG, "check_headers(): req_data.\n");
        return -1;
    }
    if (!body.empty() && attach_data(body.data(), static_cast<int>(body.size()), rq->data) != 0)
        return -1;
    rq->leave_to_read -= static_cast<int>(body.size());
    rq->headers_done = 1;
    return 0;
}

// Logs one header line for tracing, with credentials masked.
void trace_header_line(std::string_view line) {
    if (!(__atomic_load_n(&verbosity_level, __ATOMIC_RELAXED) & (LOG_DBG | LOG_HTTP))) return;
    if (is_credential_header(line)) {
        size_t colon = line.find(':');
        std::string name(line.substr(0, colon == npos ? line.size() : colon));
        my_xlog(LOG_DBG | LOG_HTTP, "check_headers(): ---> `%s: ***'\n", name.c_str());
        return;
    }
    std::string text(line);
    my_xlog(LOG_DBG | LOG_HTTP, "check_headers(): ---> `%s'\n", text.c_str());
}

int check_headers_view(request *rq, std::string_view data, int *checked, int so) {
    if (rq->headers_done) return 0;

    if (*checked == 0) {
        LineEnd end;
        if (!find_line_end(data, end)) return 0;
        if (end.length == 0) return -1;
        if (parse_request_line(data.substr(0, end.length), rq, so) != 0) return -1;
        *checked = static_cast<int>(end.length);
        rq->headers_off = static_cast<int>(end.length + end.terminator);
    }

    for (;;) {
        // *checked is at the terminator of the last line consumed.
        size_t line_start = static_cast<size_t>(*checked) + terminator_at(data, *checked);
        std::string_view rest = data.substr(line_start);
        LineEnd end;
        if (!find_line_end(rest, end)) return 0;
        if (end.length == 0) {
            // An empty line: the header block is complete.
            std::string_view body = rest.substr(end.terminator);
            if (rq->content_length <= 0) {
                rq->headers_done = 1;
                *checked = static_cast<int>(line_start + end.terminator);
                return 0;
            }
            if (start_body(rq, body) != 0) return -1;
            *checked = static_cast<int>(data.size());
            return 0;
        }
        std::string_view line = rest.substr(0, end.length);
        trace_header_line(line);
        add_request_av_view(line, rq);  // a line that is not a header is just not recorded
        if (interpret_header(line, rq) != 0) return -1;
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
