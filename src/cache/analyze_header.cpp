// Interpretation of one response header line into the answer record.
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/cache_control.h"
#include "cache/header_text.h"
#include "http/field_syntax.h"
#include "quib/cache.h"
#include "quib/log.h"
#include "util/clock.h"
#include "util/http_date_exact.h"

using quib::clamp_int;
using quib::read_number;
using quib::skip_blanks;
using quib::starts_with_nocase;

namespace {

// What the parser remembers between lines of one block, in bits of the
// answer's state beyond those of quib/cache.h: a field whose first line
// alone counts, or whose repetition means something.
constexpr uint8_t kSawAge = 0x10;
constexpr uint8_t kSawExpires = 0x20;

// Value of the header `name` (given without its colon) when `line` is that
// header; the blanks after the colon are skipped.
bool header_value(std::string_view line, std::string_view name, std::string_view *value) {
    if (!starts_with_nocase(line, name) || line.size() <= name.size() || line[name.size()] != ':')
        return false;
    *value = skip_blanks(line.substr(name.size() + 1));
    return true;
}

void parse_status_line(char *line, server_answer *a) {
    std::string_view text(line);
    if (!starts_with_nocase(text, "HTTP/")) return;
    // "%d.%d" right after "HTTP/".
    const std::string_view version = text.substr(5);
    bool ok = false;
    a->http_major = clamp_int(read_number(version, &ok));
    const size_t end = version.find_first_not_of("0123456789+- \t");
    if (ok && end != std::string_view::npos && version[end] == '.')
        a->http_minor = clamp_int(read_number(version.substr(end + 1)));
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        my_xlog(LOG_INFO | LOG_NOTICE | LOG_DBG, "analyze_header(): Wrong_header: %s\n", line);
        return;
    }
    a->status = clamp_int(read_number(text.substr(blank + 1)));
    my_xlog(LOG_HTTP | LOG_DBG, "analyze_header(): Status code: %d\n", a->status);
}

// The date in `value` in one of the three forms exactly, or false (logged)
// when it is anything else: a freshness date is never guessed at.
bool parse_date(std::string_view value, time_t *result) {
    if (quib::parse_http_date_exact(quib::trim_blanks(value), quib::clock_now(), result)) return true;
    const std::string text(value);
    my_xlog(LOG_INFO | LOG_DBG, "analyze_header(): Can't parse date: %s\n", text.c_str());
    return false;
}

// Statuses whose caching rules this cache knows (RFC 9111 section
// 5.2.2.3): must-understand then stands in for no-store.
bool understood_status(int status) {
    switch (status) {
    case 200: case 203: case 204: case 300: case 301: case 302: case 303: case 307: case 308:
    case 404: case 405: case 410: case 414: case 501:
        return true;
    default:
        return false;
    }
}

// Content-Length = 1*DIGIT; a list of one value repeated says the same
// (RFC 9110 section 8.6).  false for anything else.
bool parse_content_length(std::string_view value, long long *length) {
    bool ok = true, first = true;
    long long seen = 0;
    std::string_view rest = value;
    while (ok) {
        const size_t comma = rest.find(',');
        const std::string_view one = quib::trim_blanks(rest.substr(0, comma));
        ok = !one.empty() && one.size() <= 18 && one.find_first_not_of("0123456789") == std::string_view::npos;
        if (ok) {
            long long n = 0;
            for (char c : one) n = n * 10 + (c - '0');
            ok = first || n == seen;
            seen = n;
            first = false;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (ok) *length = seen;
    return ok;
}

// Age: the first value of the first line, delta-seconds; a value beyond
// 2^31 counts as the largest (RFC 9111 sections 1.2.2, 5.1).  Any other
// first line means no Age at all, whatever lines follow.
void parse_age(std::string_view value, server_answer *a) {
    if (a->state & kSawAge) return;
    a->state |= kSawAge;
    const std::string_view first = quib::trim_blanks(value.substr(0, value.find(',')));
    int age = 0;
    if (quib::parse_delta_seconds(first, &age)) a->age = age;
}

// The directives of one Cache-Control line; several lines add up, and the
// first lifetime of each kind given wins.  A shared cache takes s-maxage
// before max-age, and s-maxage also forbids serving the copy stale.
void parse_cache_control(std::string_view value, server_answer *a) {
    quib::response_directives d;
    quib::read_response_directives(value, &d);
    // must-understand with a status whose rules are known overrides the
    // no-store sent beside it for caches that do not know it; with any
    // other status the answer is not kept.
    const bool no_store = d.must_understand ? !understood_status(a->status) : d.no_store;
    if (no_store || d.is_private) a->flags |= OBJ_NO_CACHE;
    if (d.no_cache) a->flags |= OBJ_ALWAYS_REVALIDATE;
    if (d.must_revalidate) a->flags |= OBJ_MUST_REVALIDATE;
    if (d.proxy_revalidate) a->flags |= OBJ_PROXY_REVALIDATE;
    int lifetime = -1;
    if (d.s_maxage >= 0 && !(a->flags & OBJ_HAS_S_MAXAGE)) {
        lifetime = d.s_maxage;
        a->flags |= OBJ_HAS_S_MAXAGE | OBJ_HAS_MAX_AGE | OBJ_PROXY_REVALIDATE;
    } else if (d.max_age >= 0 && !(a->flags & OBJ_HAS_MAX_AGE)) {
        lifetime = d.max_age;
        a->flags |= OBJ_HAS_MAX_AGE;
    }
    if (lifetime >= 0) {
        a->max_age = lifetime;
        // Relative to the Date seen so far, or to now before any Date line.
        const time_t base = a->date ? a->date : quib::clock_now();
        a->expires = base + lifetime;
    }
    if (d.stale_while_revalidate > 0 && a->stale_while_revalidate == 0)
        a->stale_while_revalidate = d.stale_while_revalidate;
    if (d.stale_if_error > 0 && a->stale_if_error == 0) a->stale_if_error = d.stale_if_error;
}

}  // namespace

extern "C" void analyze_header(char *line, server_answer *a) {
    if (!line || !a) return;
    my_xlog(LOG_HTTP | LOG_DBG, "analyze_header(): ---> `%s'.\n", line);
    if (a->status == 0) {
        parse_status_line(line, a);
        return;
    }
    const std::string_view text(line);
    std::string_view v;
    if (header_value(text, "X-quib-internal-request-time", &v)) a->request_time = read_number(v);
    if (header_value(text, "X-quib-internal-response-time", &v)) a->response_time = read_number(v);
    if (header_value(text, "X-quib-internal-content-length", &v))
        a->internal_content_length = clamp_int(read_number(v));
    if (header_value(text, "X-quib-internal-alt-expires", &v)) {
        a->expires = read_number(v);
        a->flags |= OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED;
    }
    if (header_value(text, "Content-length", &v)) {
        // A length that is not digits is no length, and the answer whose
        // size is unknown is not kept.
        long long n = 0;
        if (parse_content_length(v, &n)) a->content_length = clamp_int(n);
        else {
            a->content_length = 0;
            a->flags |= OBJ_NO_CACHE;
        }
    }
    if (header_value(text, "Date", &v)) {
        a->date = quib::clock_now();
        time_t t;
        if (parse_date(v, &t)) a->date = t;
    }
    if (header_value(text, "Last-Modified", &v)) {
        time_t t;
        if (parse_date(v, &t)) {
            a->last_modified = t;
            a->flags |= OBJ_HAS_LAST_MODIFIED;
        }
    }
    if (header_value(text, "Pragma", &v) && quib::contains_nocase(v, "no-cache")) a->flags |= OBJ_NO_CACHE;
    if (header_value(text, "Age", &v)) parse_age(v, a);
    if (header_value(text, "Cache-Control", &v)) parse_cache_control(v, a);
    if (header_value(text, "Vary", &v)) {
        // A member that is no field name can never be matched: such an
        // answer is not kept.
        const bool names = quib::for_each_vary_member(
            v, [](std::string_view m) { return m == "*" || quib::is_token(m); });
        if (!names) a->flags |= OBJ_NO_CACHE;
    }
    if (header_value(text, "Connection", &v)) {
        if (starts_with_nocase(v, "keep-alive")) a->flags |= OBJ_KEEP_ALIVE;
        else if (starts_with_nocase(v, "close")) a->flags &= ~OBJ_KEEP_ALIVE;
    }
    if (header_value(text, "Expires", &v)) {
        // An Expires that is no valid date, or a second Expires line,
        // means already expired (RFC 9111 sections 4.2.1, 5.3); a lifetime
        // from Cache-Control or a stored copy's own expiry stays first.
        const bool repeated = a->state & kSawExpires;
        a->state |= kSawExpires;
        if (!(a->flags & (OBJ_HAS_MAX_AGE | OBJ_EXPIRY_COMPUTED))) {
            time_t t = 0;
            a->expires = !repeated && parse_date(v, &t) ? t : 0;
            a->flags |= OBJ_HAS_EXPIRES;
        }
    }
}
