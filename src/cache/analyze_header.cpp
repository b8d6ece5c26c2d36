// Interpretation of one response header line into the answer record.
#include <string>
#include <string_view>

#include "cache/cache_control.h"
#include "cache/header_text.h"
#include "quib/cache.h"
#include "quib/log.h"
#include "util/clock.h"

using quib::clamp_int;
using quib::read_number;
using quib::skip_blanks;
using quib::starts_with_nocase;

namespace {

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

// The date in `value`, or false (logged) when it cannot be read.
bool parse_date(std::string_view value, time_t *result) {
    const std::string text(value);
    if (http_date(text.c_str(), result) == 0) return true;
    my_xlog(LOG_INFO | LOG_DBG, "analyze_header(): Can't parse date: %s\n", text.c_str());
    return false;
}

// The directives of one Cache-Control line; several lines add up, and the
// first lifetime of each kind given wins.  A shared cache takes s-maxage
// before max-age, and s-maxage also forbids serving the copy stale.
void parse_cache_control(std::string_view value, server_answer *a) {
    quib::response_directives d;
    quib::read_response_directives(value, &d);
    if (d.no_store || d.is_private) a->flags |= OBJ_NO_CACHE;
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
        // A negative length is no length at all.
        const long long n = read_number(v);
        a->content_length = n > 0 ? clamp_int(n) : 0;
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
    if (header_value(text, "Age", &v)) {
        // Anything but delta-seconds is no age at all.
        int age = 0;
        if (quib::parse_delta_seconds(quib::trim_blanks(v), &age)) a->age = age;
    }
    if (header_value(text, "Cache-Control", &v)) parse_cache_control(v, a);
    if (header_value(text, "Connection", &v)) {
        if (starts_with_nocase(v, "keep-alive")) a->flags |= OBJ_KEEP_ALIVE;
        else if (starts_with_nocase(v, "close")) a->flags &= ~OBJ_KEEP_ALIVE;
    }
    if (header_value(text, "Expires", &v) && !(a->flags & (OBJ_HAS_EXPIRES | OBJ_HAS_MAX_AGE))) {
        // An Expires that is no valid date means already expired.
        time_t t = 0;
        a->expires = parse_date(v, &t) ? t : 0;
        a->flags |= OBJ_HAS_EXPIRES;
    }
}
