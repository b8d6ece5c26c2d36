// The directive language of the custom access log: text with "%" directives,
// an optional braced argument before the directive letter.
#include "customlog_line.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <memory>

#include "quib/dns.h"
#include "quib/util.h"

namespace customlog {

namespace {

struct XFree {
    // The decoded credentials are released with xfree(), so a unique_ptr with its default delete
    // would not do.
    void operator()(char *p) const { xfree(p); }
};
using XString = std::unique_ptr<char, XFree>;

// The parameter must stay unsigned: as a signed char, bytes from 0x80 up would be negative, pass
// the < 0x20 test and be escaped. As it is, UTF-8 text goes through unchanged.
bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\\'; }

// Appends plain text, cut to the room left.
void append_plain(std::string &out, std::string_view text, size_t limit) {
    // Without this test the subtraction below could wrap round to a huge count. With 250 bytes in
    // out and a limit of 255, a text of 10 bytes adds its first 5.
    if (out.size() >= limit) return;
    out.append(text.substr(0, limit - out.size()));
}

std::string address_text(const in_addr &addr) {
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &addr, text, sizeof text)) return {};
    return text;
}

// The client's address, IPv6 clients included.
std::string client_text(const request &rq) {
    if (rq.client_sa6.sin6_family != AF_INET6) return address_text(rq.client_sa.sin_addr);
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &rq.client_sa6.sin6_addr, text, sizeof text)) return {};
    return text;
}

// Only null selects the fallback; an empty string stays empty. The result is a view, so value must
// outlive its use.
std::string_view or_text(const char *value, std::string_view fallback) {
    return value ? std::string_view(value) : fallback;
}

// "%s %s://%s%-.128s %s" with fixed stand-ins for absent parts.
std::string request_line_text(const request &rq, const char *host, const char *path) {
    std::string text;
    text.append(or_text(rq.method, "NULL"));
    text += ' ';
    text.append(or_text(rq.url.proto, "NULL"));
    text += "://";
    text.append(or_text(host, "NULL"));
    // The path is cut before escaping, so a 200-byte path gives its first 128 bytes and the
    // protocol version still follows.
    text.append(or_text(path, "/").substr(0, 128));
    text += ' ';
    text.append(or_text(rq.url.httpv, "HTTP/1.0"));
    return text;
}

std::string header_text(const request &rq, const std::string &name) {
    // A %i without a braced name ends here as "-".
    if (name.empty() || !rq.av_pairs) return "-";
    const char *value = attr_value(rq.av_pairs, name.c_str());
    return value ? value : "-";
}

// The user name of a Basic Authorization header: "-" without the header,
// "?" when it holds no decodable "user:password".
std::string basic_user(const request &rq) {
    const char *value = attr_value(rq.av_pairs, "Authorization");
    if (!value) return "-";
    std::string_view v(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    constexpr std::string_view scheme = "Basic";
    if (v.size() < scheme.size() || strncasecmp(v.data(), scheme.data(), scheme.size()) != 0)
        return "?";
    v.remove_prefix(scheme.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (v.empty()) return "?";
    XString decoded(base64_decode(std::string(v).c_str()));
    if (!decoded) return "?";
    std::string_view credentials(decoded.get());
    // The first colon ends the name, so "ann:x:y" gives "ann" and no part of the password reaches
    // the log.
    const size_t colon = credentials.find(':');
    if (colon == std::string_view::npos) return "?";
    return std::string(credentials.substr(0, colon));
}

std::string time_text(time_t now, const std::string &argument) {
    struct tm local {};
    if (!localtime_r(&now, &local)) return {};
    char text[kMaxArgument + 1];
    const char *format = argument.empty() ? "%d/%b/%Y:%T %Z" : argument.c_str();
    // strftime() returns 0 when the result and its terminator do not fit, leaving the buffer
    // unspecified; building the string from n then gives empty text.
    const size_t n = strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

std::string source_address(const request &rq) {
    if (!rq.source) return "-";
    sockaddr_in sa {};
    if (str_to_sa(rq.source, &sa) != 0) return "-";
    std::string text = address_text(sa.sin_addr);
    return text.empty() ? "-" : text;
}

std::string local_address(const request &rq) {
    return address_text(rq.my_sa.sin_addr) + ":" + std::to_string(ntohs(rq.my_sa.sin_port));
}

}  // namespace

bool append_escaped(std::string &out, std::string_view text, size_t limit) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            // The whole escape must fit: at 251 bytes it just reaches 255, at 252 it is refused.
            // Whatever was appended before stays in out.
            if (out.size() + 4 > limit) return false;
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out.append(hex, 4);
        } else {
            if (out.size() >= limit) return false;
            out += ch;
        }
    }
    return true;
}

std::string format_line(std::string_view format, const request &rq, time_t now) {
    std::string line;
    line.reserve(kMaxLine);
    size_t i = 0;
    // Literal and unknown characters add one byte per pass, so this test alone bounds them; the
    // other cases pass kMaxLine along.
    while (i < format.size() && line.size() < kMaxLine) {
        const char ch = format[i++];
        if (ch != '%') {
            line += ch;
            continue;
        }
        std::string argument;
        if (i < format.size() && format[i] == '{') {
            ++i;
            while (i < format.size() && format[i] != '}') {
                const char a = format[i++];
                // Backslashes are dropped and do not protect a closing brace. Characters beyond
                // kMaxArgument are skipped but still consumed, so the directive letter is found
                // after the brace.
                if (a != '\\' && argument.size() < kMaxArgument) argument += a;
            }
            if (i < format.size()) ++i;  // the closing brace
        }
        if (i >= format.size()) break;   // "%" at the end ends the line
        const char directive = format[i++];
        switch (directive) {
        case 'a':
        case 'h':
            append_plain(line, client_text(rq), kMaxLine);
            break;
        case 'A':
            append_plain(line, local_address(rq), kMaxLine);
            break;
        case 'b':
        case 'B':
            append_plain(line, std::to_string(static_cast<unsigned>(rq.sent)), kMaxLine);
            break;
        case 'd':
            append_plain(line, source_address(rq), kMaxLine);
            break;
        case 'i':
            append_escaped(line, header_text(rq, argument), kMaxLine);
            break;
        case 'k':
            append_plain(line, or_text(rq.hierarchy, "NONE"), kMaxLine);
            break;
        case 'l':
            append_plain(line, "-", kMaxLine);
            break;
        case 'm':
            append_plain(line, or_text(rq.tag, "NONE"), kMaxLine);
            break;
        case 'r':
            append_escaped(line, request_line_text(rq, rq.url.host, rq.url.path), kMaxLine);
            break;
        case 'R': {
            // A request no redirector touched was sent as it stands.
            const char *host = rq.orig_host ? rq.orig_host : rq.url.host;
            // Host and path fall back separately, so a request with only one original value saved
            // still gives a full line.
            const char *path = rq.orig_path ? rq.orig_path : rq.url.path;
            append_escaped(line, request_line_text(rq, host, path), kMaxLine);
            break;
        }
        case 's':
            // A zero code means no status to show and is logged as "-".
            append_plain(line, rq.code ? std::to_string(rq.code) : std::string("-"), kMaxLine);
            break;
        case 't':
            append_plain(line, time_text(now, argument), kMaxLine);
            break;
        case 'u':
            append_escaped(line, or_text(rq.user, "-"), kMaxLine);
            break;
        case 'U':
            append_escaped(line, basic_user(rq), kMaxLine);
            break;
        default:
            // An unknown letter stands for itself: "%%" gives "%", and any braced argument before
            // it is dropped.
            line += directive;
            break;
        }
    }
    return line;
}

}  // namespace customlog
