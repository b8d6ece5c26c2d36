// Interpretation of the request headers the proxy acts on.
#include "http/request_headers.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "cache/cache_control.h"
#include "http/field_syntax.h"
#include "http/parse_text.h"
#include "quib/log.h"

namespace quib {
namespace {

constexpr size_t npos = std::string_view::npos;

// The value of `line` when it is the header `name` (matched ignoring case,
// followed by ":"), with leading blanks skipped.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    if (!starts_with_nocase(line, name)) return std::nullopt;
    return skip_blanks(line.substr(name.size() + 1));
}

// Content-Length: decimal digits and nothing else (a list such as "0, 45"
// leaves the body's end in doubt and is refused, as is a value beyond the
// int range).
int parse_content_length(std::string_view v, request *rq) {
    v = trim_blanks(v);
    if (v.empty()) return -1;
    int64_t value = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return -1;
    }
    // Two Content-Length headers that disagree leave the body length unknown.
    if ((rq->flags & RQ_HAS_CONTENT_LEN) && rq->content_length != value) return -1;
    rq->content_length = static_cast<int>(value);
    rq->flags |= RQ_HAS_CONTENT_LEN;
    return 0;
}

// Every directive counts; a lifetime that is not delta-seconds is ignored.
// max-stale without a value accepts any staleness.
void parse_cache_control(std::string_view v, request *rq) {
    for_each_directive(v, [rq](std::string_view name, std::string_view value, bool has_value) {
        int n = 0;
        const bool seconds = has_value && parse_delta_seconds(value, &n);
        if (equals_nocase(name, "no-store")) {
            rq->flags |= RQ_HAS_NO_STORE;
        } else if (equals_nocase(name, "no-cache")) {
            rq->flags |= RQ_HAS_NO_CACHE;
        } else if (equals_nocase(name, "no-transform")) {
            rq->flags |= RQ_HAS_NO_TRANSFORM;
        } else if (equals_nocase(name, "only-if-cached")) {
            rq->flags |= RQ_HAS_ONLY_IF_CACHED;
        } else if (equals_nocase(name, "max-age") && seconds) {
            rq->max_age = n;
            rq->flags |= RQ_HAS_MAX_AGE;
        } else if (equals_nocase(name, "min-fresh") && seconds) {
            rq->min_fresh = n;
            rq->flags |= RQ_HAS_MIN_FRESH;
        } else if (equals_nocase(name, "max-stale") && (seconds || !has_value)) {
            rq->flags |= RQ_HAS_MAX_STALE;
            rq->max_stale = has_value ? n : INT_MAX;
        }
    });
}

// "bytes=FROM-TO"; "bytes=FROM-" leaves TO at -1; a suffix range
// ("bytes=-500") leaves both fields as they were and sets range_suffix.
// Anything else after the one range (a list) or a value without a range
// marks the header ignored.
void parse_range(std::string_view v, request *rq) {
    if (!starts_with_nocase(v, "bytes=")) return;
    v = skip_c_space(v.substr(6));
    rq->flags |= RQ_HAS_RANGE;
    rq->range_suffix = 0;
    bool one_range = false;
    if (!v.empty() && v[0] == '-') {
        v.remove_prefix(1);
        int n = 0;
        if (scan_int(v, n) && n > 0) {
            rq->range_suffix = n;
            one_range = true;
        }
    } else {
        int from = -1, to = -1;
        if (scan_int(v, from) && !v.empty() && v[0] == '-') {
            v.remove_prefix(1);
            scan_int(v, to);
        }
        if (from >= 0) {
            rq->range_from = from;
            rq->range_to = to;
            one_range = true;
        }
    }
    rq->range_ignored = one_range && skip_c_space(v).empty() ? 0 : 1;
}

}  // namespace

int add_request_av_view(std::string_view line, request *rq) {
    size_t name_end = line.find_first_of(" \t:");
    if (name_end == npos) {
        std::string text(line);
        my_xlog(LOG_SEVERE, "add_request_av(): Invalid request string: %s\n", text.c_str());
        return -1;
    }
    if (line[name_end] == ':') ++name_end;
    std::string name(line.substr(0, name_end));
    std::string value(trim_blanks(line.substr(name_end)));
    if (value.empty()) return -1;
    return put_av_pair(&rq->av_pairs, name.c_str(), value.c_str()) == 0 ? 0 : -1;
}

int interpret_header(std::string_view line, request *rq) {
    if (auto v = header_value(line, "Content-Length")) return parse_content_length(*v, rq);
    if (auto v = header_value(line, "If-Modified-Since")) {
        std::string date(*v);
        time_t t = 0;
        if (http_date(date.c_str(), &t) == 0) {
            rq->if_modified_since = t;
            rq->flags |= RQ_HAS_IF_MOD_SINCE;
        }
    } else if (auto v = header_value(line, "Pragma")) {
        if (contains_nocase(*v, "no-cache")) rq->flags |= RQ_HAS_NO_CACHE;
    } else if (header_value(line, "Authorization")) {
        rq->flags |= RQ_HAS_AUTHORIZATION;
    } else if (header_value(line, "Host")) {
        rq->flags |= RQ_HAS_HOST;
    } else if (auto v = header_value(line, "Connection")) {
        if (starts_with_nocase(*v, "close")) rq->flags |= RQ_HAS_CLOSE_CONNECTION;
    } else if (auto v = header_value(line, "Cache-Control")) {
        parse_cache_control(*v, rq);
    } else if (auto v = header_value(line, "Range")) {
        parse_range(*v, rq);
    }
    return 0;
}

bool is_header(std::string_view line, std::string_view name) {
    return header_value(line, name).has_value();
}

int check_body_framing(request *rq) {
    int hosts = 0;
    bool has_te = false;
    std::string codings;
    for (const av *a = rq->av_pairs; a; a = a->next) {
        if (!a->attr || !a->val) continue;
        if (equals_nocase(a->attr, "Host:")) ++hosts;
        if (equals_nocase(a->attr, "Transfer-Encoding:")) {
            if (has_te) codings += ',';
            codings += a->val;
            has_te = true;
        }
    }
    if (hosts > 1) return 400;
    if (!has_te) return 0;
    // Both framings at once is the classic way to make two parsers disagree.
    if (rq->flags & RQ_HAS_CONTENT_LEN) return 400;
    if (rq->http_major != 1 || rq->http_minor != 1) return 400;
    int count = 0, chunked = 0;
    bool last_chunked = false;
    std::string_view list = codings;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view coding = trim_blanks(list.substr(0, comma));
        list = comma == npos ? std::string_view() : list.substr(comma + 1);
        if (coding.empty()) continue;
        ++count;
        last_chunked = equals_nocase(coding, "chunked");
        if (last_chunked) ++chunked;
    }
    if (!last_chunked || chunked != 1) return 400;
    if (count > 1) return 501;  // chunked over a coding this proxy does not decode
    rq->flags |= RQ_HAS_CHUNKED_BODY;
    return 0;
}

bool is_credential_header(std::string_view line) {
    return header_value(line, "Authorization") || header_value(line, "Proxy-Authorization") ||
           header_value(line, "Cookie");
}

}  // namespace quib
