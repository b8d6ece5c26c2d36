// URL parsers: request-line URLs, CONNECT authorities and URLs produced by
// modules.  Every field is built as an owned copy first and stored into the
// caller's url only when the whole URL parsed, so a failure leaks nothing and
// leaves the caller's url as it was.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/bad_request.h"
#include "http/field_syntax.h"
#include "http/parse_text.h"
#include "quib/request.h"
#include "util/host_literal.h"
#include "util/raii.h"

namespace quib {

uint16_t port_from_digits(std::string_view digits);

namespace {

using Str = XPtr<char>;

enum class UrlMode {
    Request,  // a request-line URL: errors may answer the client
    Raw,      // a URL from a module: never answers, default http port 0
};

struct UrlParts {
    Str proto, host, path, httpv, login, password;
    bool has_port = false;
    uint16_t port = 0;

    void store_into(url *u, bool set_httpv) {
        u->proto = proto.release();
        u->host = host.release();
        if (has_port) u->port = port;
        u->path = path.release();
        if (set_httpv) u->httpv = httpv.release();
        u->login = login.release();
        u->password = password.release();
    }
};

constexpr size_t npos = std::string_view::npos;

// The host in the one form every rule judges (util/host_literal.h); a host
// that cannot be a destination answers the client with 400 and fails.
bool settle_host(Str &host, UrlMode mode, int so) {
    if (!host || !*host.get()) return true;   // no host: the session answers that
    std::string text(host.get());
    const HostForm form = canonical_host(text);
    if (form == HostForm::Unspecified || form == HostForm::Invalid) {
        if (mode == UrlMode::Request) answer_bad_request(so, "Bad host name:", host.get(), 1);
        return false;
    }
    if (form == HostForm::Address && text != host.get()) {
        host.reset(dup_view(text, "parse_url(): host"));
        if (!host) return false;
    }
    return true;
}

}  // namespace

// Port digits: at most 10 of them.  0 stands for "no valid port": none
// written, or a value outside 1-65535 (which must not wrap onto another port).
uint16_t port_from_digits(std::string_view digits) {
    uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

namespace {

void set_default_port(std::string_view proto, UrlParts &p, UrlMode mode) {
    if (equals_nocase(proto, "http")) {
        p.port = mode == UrlMode::Raw ? 0 : 80;
        p.has_port = true;
    } else if (equals_nocase(proto, "https")) {
        p.port = mode == UrlMode::Raw ? 0 : 443;
        p.has_port = true;
    } else if (equals_nocase(proto, "ftp")) {
        p.port = 21;
        p.has_port = true;
    }
}

// The authority and path after "scheme://" (or the whole text when a raw URL
// has no scheme).
int parse_authority(std::string_view rest, std::string_view proto, UrlParts &p, UrlMode mode,
                    int so) {
    size_t slash = rest.find('/');
    size_t colon = rest.find(':');
    size_t at = rest.find('@');
    if (at != npos && (slash == npos || at < slash)) {
        if (colon != npos && colon < at) {
            p.login.reset(dup_view(rest.substr(0, colon), "parse_url(): login"));
            p.password.reset(
                dup_view(rest.substr(colon + 1, at - colon - 1), "parse_url(): password"));
            if (!p.login || !p.password) return -1;
        } else {
            p.login.reset(dup_view(rest.substr(0, at), "parse_url(): login"));
            if (!p.login) return -1;
        }
        rest.remove_prefix(at + 1);
        slash = rest.find('/');
        colon = rest.find(':');
    }

    // An IPv6 literal: "[addr]" with its colons, the port after the "]".
    // The host keeps the address alone; the brackets come back wherever a
    // URL is written out.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == npos || (slash != npos && close > slash)) {
            if (mode != UrlMode::Request) return -1;
            answer_bad_request(so, "Bad IPv6 address in URL:", std::string(rest).c_str(), 1);
            return -1;
        }
        p.host.reset(dup_lower(rest.substr(1, close - 1), "parse_url(): host"));
        if (!p.host) return -1;
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest[0] != ':' && rest[0] != '/') {
            if (mode != UrlMode::Request) return -1;
            answer_bad_request(so, "Bad request:", std::string(rest).c_str(), 1);
            return -1;
        }
        slash = rest.find('/');
        colon = rest.empty() || rest[0] != ':' ? npos : 0;
    }

    std::string_view path_start;
    if (p.host && colon == npos) {
        set_default_port(proto, p, mode);
        path_start = slash == npos ? std::string_view() : rest.substr(slash);
    } else if (colon != npos && (slash == npos || colon < slash)) {
        if (!p.host) p.host.reset(dup_lower(rest.substr(0, colon), "parse_url(): host"));
        if (!p.host) return -1;
        std::string_view after = rest.substr(colon + 1);
        size_t n = 0;
        while (n < after.size() && n < 10 && after[n] >= '0' && after[n] <= '9') ++n;
        std::string_view digits = after.substr(0, n);
        p.port = port_from_digits(digits);
        p.has_port = true;
        if (p.port == 0) {
            if (mode != UrlMode::Request) return -1;
            answer_bad_request(so, "Bad port value:", std::string(digits).c_str(), 2);
            return -1;
        }
        path_start = after.substr(n);
    } else {
        std::string_view host = slash == npos ? rest : rest.substr(0, slash);
        p.host.reset(dup_lower(host, "parse_url(): host"));
        if (!p.host) return -1;
        set_default_port(proto, p, mode);
        path_start = slash == npos ? std::string_view() : rest.substr(slash);
    }
    if (path_start.empty() || path_start[0] != '/') path_start = "/";
    p.path.reset(dup_view(path_start, "parse_url(): path"));
    return p.path ? 0 : -1;
}

int parse_any_url(const char *src, const char *httpv, url *u, int so, UrlMode mode) {
    if (!src || !u) return -1;
    std::string_view s(src);
    UrlParts p;
    if (mode == UrlMode::Request && httpv) {
        p.httpv.reset(dup_view(httpv, "parse_url(): httpv"));
        if (!p.httpv) return -1;
    }

    if (!s.empty() && s[0] == '/') {
        p.proto.reset(dup_view("http", "parse_url(): proto"));
        p.path.reset(dup_view(s, "parse_url(): path"));
        if (!p.proto || !p.path) return -1;
        p.store_into(u, mode == UrlMode::Request);
        return 0;
    }

    size_t colon = s.find(':');
    bool has_scheme = colon != npos && s.substr(colon + 1, 2) == "//";
    std::string_view proto = "http";
    std::string_view rest = s;
    if (has_scheme) {
        proto = s.substr(0, colon);
        rest = s.substr(colon + 3);
    } else if (mode == UrlMode::Request) {
        answer_bad_request(so, colon == npos ? "Bad request, no proto:" : "Bad request:", src, 1);
        return -1;
    }
    p.proto.reset(dup_view(proto, "parse_url(): proto"));
    if (!p.proto) return -1;
    if (parse_authority(rest, proto, p, mode, so) != 0) return -1;
    if (!settle_host(p.host, mode, so)) return -1;
    p.store_into(u, mode == UrlMode::Request);
    return 0;
}

}  // namespace
}  // namespace quib

extern "C" int parse_url(char *src, char *httpv, url *u, int client_so) {
    return quib::parse_any_url(src, httpv, u, client_so, quib::UrlMode::Request);
}

extern "C" int parse_raw_url(char *src, url *u) {
    return quib::parse_any_url(src, nullptr, u, -1, quib::UrlMode::Raw);
}

extern "C" int parse_connect_url(char *src, char * /*httpv*/, url *u, int client_so) {
    if (!src || !u) return -1;
    std::string_view s(src);
    // "[v6]:port": the address without its brackets.
    size_t host_from = 0, host_len = std::string_view::npos;
    size_t colon = s.find(':');
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find(']');
        colon = close == std::string_view::npos ? close : s.find(':', close);
        host_from = 1;
        host_len = close - 1;
    }
    if (colon == std::string_view::npos) {
        quib::answer_bad_request(client_so, "Bad request, no proto:", src, 1);
        return -1;
    }
    if (host_len == std::string_view::npos) host_len = colon;
    quib::XPtr<char> host(quib::dup_lower(s.substr(host_from, host_len), "parse_connect_url(): host"));
    if (!host || !quib::settle_host(host, quib::UrlMode::Request, client_so)) return -1;
    // Digits only, 1-65535: a port that wraps or carries a sign is refused.
    std::string_view after = quib::trim_blanks(s.substr(colon + 1));
    const bool digits_only =
        !after.empty() && after.size() <= 5 &&
        after.find_first_not_of("0123456789") == std::string_view::npos;
    const uint16_t port = digits_only ? quib::port_from_digits(after) : 0;
    if (port == 0) {
        quib::answer_bad_request(client_so, "Bad port value:", src, 2);
        return -1;
    }
    u->host = host.release();
    u->port = port;
    return 0;
}
