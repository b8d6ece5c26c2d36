#include "cache/answer_syntax.h"

#include <strings.h>

#include <climits>

#include "http/field_syntax.h"
#include "quib/util.h"
#include "util/text.h"

namespace quib::engine {

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The line's content before its LF at e, without the CR of a CRLF.
std::string_view content_before(std::string_view data, size_t from, size_t e) {
    std::string_view c = data.substr(from, e - from);
    if (!c.empty() && c.back() == '\r') c.remove_suffix(1);
    return c;
}

// "name:" with a token name, and value bytes only.
bool valid_field(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == npos || !is_token(line.substr(0, colon))) return false;
    for (unsigned char c : line.substr(colon + 1))
        if (!is_field_value_byte(c)) return false;
    return true;
}

bool plain_number(std::string_view v, long long *n) {
    v = trim_ows(v);
    if (v.empty() || v.size() > 10) return false;
    long long value = 0;
    for (char c : v) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    if (value > INT_MAX) return false;
    *n = value;
    return true;
}

}  // namespace

bool valid_status_line(std::string_view line) {
    if (line.size() < 12 || !starts_with_nocase(line, "HTTP/")) return false;
    if (!is_digit(line[5]) || line[6] != '.' || !is_digit(line[7]) || line[8] != ' ') return false;
    if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    for (unsigned char c : line.substr(12))
        if (!is_field_value_byte(c)) return false;
    return true;
}

size_t first_line(std::string_view data, std::string *line) {
    const size_t e = data.find('\n');
    if (e == npos) return npos;
    const std::string_view c = content_before(data, 0, e);
    line->assign(c);
    for (char &ch : *line)
        if (ch == '\r') ch = ' ';   // a bare CR, as in the fields
    return c.size();
}

LineScan scan_field_line(std::string_view data, size_t from, std::string *line, size_t *end) {
    if (from >= data.size()) return LineScan::NeedMore;
    // Blanks before the first field would make it a fold of the status line.
    if (is_blank(data[from])) return LineScan::Malformed;
    // A CR here either begins the block's end (not all here yet) or ends no line.
    if (data[from] == '\r') return from + 1 >= data.size() ? LineScan::NeedMore : LineScan::Malformed;
    line->clear();
    size_t cur = from;
    for (;;) {
        const size_t e = data.find('\n', cur);
        if (e == npos || e + 1 >= data.size()) return LineScan::NeedMore;
        const std::string_view c = content_before(data, cur, e);
        if (cur == from) {
            line->assign(c);
        } else {
            // obs-fold: one blank in place of the line break and the blanks
            // around it (RFC 9112 section 5.2).
            const std::string_view kept = trim_ows(*line);
            const std::string_view more = trim_ows(c);
            std::string joined(kept);
            joined += ' ';
            joined += more;
            *line = std::move(joined);
        }
        *end = cur + c.size();
        if (!is_blank(data[e + 1])) break;
        cur = e + 1;
    }
    // A CR that ends no line is a blank (RFC 9112 section 2.2).
    for (char &ch : *line)
        if (ch == '\r') ch = ' ';
    return valid_field(*line) ? LineScan::Line : LineScan::Malformed;
}

bool settle_framing(mem_obj *obj) {
    if (!obj->headers) return true;
    long long length = -1;
    int encodings = 0;
    bool chunked = false;
    for (av **link = &obj->headers->next; *link;) {
        av *a = *link;
        if (header_is(a, "Content-Length:")) {
            long long n = 0;
            if (!plain_number(a->val ? a->val : "", &n)) return false;
            if (length >= 0 && n != length) return false;
            if (length >= 0) {
                // The same length again says nothing new: one line is kept.
                *link = a->next;
                a->next = nullptr;
                free_av_list(a);
                continue;
            }
            length = n;
        } else if (header_is(a, "Transfer-Encoding:")) {
            ++encodings;
            chunked = strcasecmp(std::string(trim_ows(a->val ? a->val : "")).c_str(), "chunked") == 0;
        }
        link = &a->next;
    }
    if (encodings > 1 || (encodings == 1 && !chunked)) return false;
    if (encodings == 1 && length >= 0) {
        // The chunks frame the body; a length beside them is no part of
        // what goes on (RFC 9112 section 6.3).
        for (av **link = &obj->headers->next; *link;) {
            av *a = *link;
            if (!header_is(a, "Content-Length:")) {
                link = &a->next;
                continue;
            }
            *link = a->next;
            a->next = nullptr;
            free_av_list(a);
        }
    }
    return true;
}

}  // namespace quib::engine
