// The request texts sent upstream: to an origin server (path-only request
// line) or to a proxy (full URL).  Both rebuild the client's header list,
// drop the hop-by-hop lines, add this proxy's "Via:" mark and refuse a
// request that already carries it (a forwarding loop).
#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cache/c_boundary.h"
#include "cache/hop_by_hop.h"
#include "cache/upstream.h"
#include "config/settings.h"
#include "util/client_text.h"
#include "quib/config.h"
#include "quib/core.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/raii.h"
#include "util/text.h"
#include "config/current.h"
#include "util/atomic_field.h"

namespace quib {

std::string via_mark(const char *host, int port, const char *ver) {
    std::string mark(host ? host : "");
    mark += ':';
    mark += std::to_string(port);
    mark += " (Quib ";
    mark += ver ? ver : "";
    mark += ')';
    return mark;
}

bool via_has_loop(std::string_view via_line, std::string_view mark) {
    for (size_t at = via_line.find(mark, 1); at != std::string_view::npos;
         at = via_line.find(mark, at + 1)) {
        const char before = via_line[at - 1];
        if (before == ' ' || before == ',') return true;
    }
    return false;
}

namespace {

// The settings a build reads, copied once under config_lock.
struct BuildSettings {
    bool insert_via = true;
    bool insert_xff = true;
    bool force_http11 = false;
    std::string mark;
};

BuildSettings read_settings() {
    BuildSettings s;
    const quib::Configuration &c = quib::cfg();
    s.insert_via = c.insert_via != 0;
    s.insert_xff = c.insert_x_forwarded_for != 0;
    s.force_http11 = c.force_http11 != 0;
    ReadGuard config(config_lock);  // the host name and version are set apart
    s.mark = via_mark(host_name, c.http_port, version);
    return s;
}

bool is_attr(const char *attr, const char *name) { return attr && strcasecmp(attr, name) == 0; }

bool has_line_break(const char *s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

const char *text_or(const char *s, const char *fallback) { return s && *s ? s : fallback; }

const char *version_word(const BuildSettings &s, const url *u, int flags) {
    if (s.force_http11 && !(flags & BUILD_KEEP_CLIENT_VERSION)) return "HTTP/1.1";
    return text_or(u->httpv, "HTTP/1.0");
}

// Credentials must not reach the debug log.
bool is_credential(std::string_view line) {
    for (const char *name : {"Authorization:", "Proxy-Authorization:", "Cookie:"})
        if (starts_with_nocase(line, name)) return true;
    return false;
}

// Collects the request text; the parent builder also logs every line.
class RequestText {
public:
    explicit RequestText(const char *log_as) : log_as_(log_as) {}

    void add(std::string_view line) {
        text_ += line;
        if (!log_as_ || !(quib::load_relaxed(verbosity_level) & LOG_DBG)) return;
        if (is_credential(line)) {
            const size_t colon = line.find(':');
            my_xlog(LOG_DBG, "%s(): %.*s <masked>\r\n", log_as_, static_cast<int>(colon + 1),
                    line.data());
        } else {
            const std::string copy(line);
            my_xlog(LOG_DBG, "%s(): %s", log_as_, copy.c_str());
        }
    }
    void add_pair(const char *attr, const char *val) {
        XPtr<char> line(format_av_pair(attr, val));
        if (line) add(line.get());
        else failed_ = true;
    }
    bool failed() const { return failed_; }

    // The text as an xmalloc'ed C string, or nullptr.
    char *release() const {
        if (failed_) return nullptr;
        auto *out = static_cast<char *>(
            xmalloc(static_cast<int>(text_.size() + 1), "build_request(): request text"));
        if (out) std::memcpy(out, text_.c_str(), text_.size() + 1);
        return out;
    }

private:
    const char *log_as_;
    std::string text_;
    bool failed_ = false;
};

enum class Target { Origin, Proxy };

// Names of the header lines in `extra` (the builder's own), which replace
// the client's lines of the same name.
std::vector<std::string> extra_names(const char *extra) {
    std::vector<std::string> names;
    for (std::string_view rest = extra ? extra : ""; !rest.empty();) {
        const size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) names.emplace_back(line.substr(0, colon + 1));
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    return names;
}

// What the client sent that the builder writes itself, as one line each:
// its Via and X-Forwarded-For values in order.
struct MergedLines {
    std::string via;
    std::string forwarded_for;
};

// One request text being written for the upstream: what it is built from,
// and what the client's lines leave for the builder to add.
struct RequestBuild {
    RequestText out;
    const request *rq;
    const url *u;
    const BuildSettings &s;
    Target target;
    const char *who;                 // the builder, in the debug lines
    const char *extra;               // the builder's own lines; they replace the client's
    MergedLines merged{};
    bool saw_authorization = false;  // the client sent its own Authorization
};

void append_value(std::string &to, const char *val) {
    if (!val || !*val) return;
    if (!to.empty()) to += ", ";
    to += val;
}

// Copies the client's headers.  false when a loop was found or memory ran
// out.  saw_authorization reports whether the client sent its own
// Authorization.  Hop-by-hop lines, Host and the lines `extra` replaces
// are left out; Via and X-Forwarded-For are collected into `merged`.
bool copy_client_headers(RequestBuild &b) {
    const BuildSettings &s = b.s;
    const char *builder = b.who;
    const engine::hop_by_hop hop(b.rq->av_pairs);
    const std::vector<std::string> replaced = extra_names(b.extra);
    for (const av *a = b.rq->av_pairs; a; a = a->next) {
        if (!a->attr || hop.contains(a->attr)) continue;
        const char *val = a->val ? a->val : "";
        // A line break inside a header would let the client write lines of
        // its own into the upstream request.
        if (has_line_break(a->attr) || has_line_break(val)) {
            my_xlog(LOG_NOTICE, "%s(): Header with a line break dropped.\n", builder);
            continue;
        }
        bool skip = is_attr(a->attr, "Host:");
        for (const std::string &name : replaced) skip = skip || is_attr(a->attr, name.c_str());
        if (skip) continue;
        if (is_attr(a->attr, "Via:") && s.insert_via) {
            if (via_has_loop(val, s.mark) || via_has_loop(std::string(" ") + val, s.mark)) {
                my_xlog(LOG_INFO | LOG_NOTICE, "%s(): Loop detected: Via: %s\n", builder, val);
                return false;
            }
            append_value(b.merged.via, val);
            continue;
        }
        if (is_attr(a->attr, "X-Forwarded-For:") && s.insert_xff) {
            append_value(b.merged.forwarded_for, val);
            continue;
        }
        if (b.target == Target::Origin && is_attr(a->attr, "Authorization:")) b.saw_authorization = true;
        b.out.add_pair(a->attr, val);
    }
    return !b.out.failed();
}

// The URL's authority: host, and the port unless it is the scheme's.
std::string authority(const url *u) {
    std::string host = text_or(u->host, "");
    if (host.find(':') != std::string::npos) host = '[' + host + ']';
    const char *scheme = text_or(u->proto, "http");
    const int default_port = strcasecmp(scheme, "ftp") == 0 ? 21 : strcasecmp(scheme, "https") == 0 ? 443 : 80;
    if (u->port && u->port != default_port) (host += ':') += std::to_string(u->port);
    return host;
}

// Host names the URL's authority; only a request without one (a path-only
// request line) keeps the client's Host.
void add_host_line(RequestBuild &b) {
    if (b.u->host && *b.u->host) {
        b.out.add("Host: " + authority(b.u) + "\r\n");
        return;
    }
    for (const av *a = b.rq->av_pairs; a; a = a->next)
        if (is_attr(a->attr, "Host:") && a->val && !has_line_break(a->val)) {
            b.out.add_pair("Host:", a->val);
            return;
        }
    b.out.add("Host: \r\n");
}

// "Authorization: Basic ..." from the credentials written in the URL.
void add_url_authorization(RequestText &out, const url *u) {
    char plain[1024];
    if (u->password)
        std::snprintf(plain, sizeof plain, "%s:%s", u->login, u->password);
    else
        std::snprintf(plain, sizeof plain, "%s:", u->login);
    XPtr<char> encoded(base64_encode(plain));
    if (!encoded) return;
    out.add(std::string("Authorization: Basic ") + encoded.get() + "\r\n");
}

void add_forwarded_for(RequestBuild &b) {
    std::string value = b.merged.forwarded_for;
    append_value(value, client_address_text(*b.rq).c_str());
    b.out.add("X-Forwarded-For: " + value + "\r\n");
}

// This proxy's Via entry after the ones received, led by the protocol
// version the request came in with.
void add_via(RequestBuild &b) {
    std::string value = b.merged.via;
    const request *rq = b.rq;
    const std::string entry = std::to_string(rq->http_major > 0 ? rq->http_major : 1) + "." +
                              std::to_string(rq->http_major > 0 ? rq->http_minor : 0) + " " + b.s.mark;
    append_value(value, entry.c_str());
    b.out.add("Via: " + value + "\r\n");
}

std::string login_prefix(const url *u) {
    if (!u->login) return {};
    std::string prefix(u->login);
    if (u->password) (prefix += ':') += u->password;
    return prefix + '@';
}

char *format_pair(const char *attr, const char *val) {
    std::string line;
    if (attr && *attr) {
        line = attr;
        line += ' ';
        line += val ? val : "";
    }
    line += "\r\n";
    auto *out = static_cast<char *>(xmalloc(static_cast<int>(line.size() + 1), "format_av_pair(): 1"));
    if (!out) {
        my_xlog(LOG_SEVERE, "format_av_pair(): No mem at send_av_pair.\n");
        return nullptr;
    }
    std::memcpy(out, line.c_str(), line.size() + 1);
    return out;
}

// What follows the request line in both forms: the caller's extra lines,
// Host and the client's own headers.  false when the request must not go.
bool add_client_part(RequestBuild &b) {
    if (b.extra) b.out.add(b.extra);
    add_host_line(b);
    return copy_client_headers(b);
}

char *direct_request(const char *method, url *u, const char *extra, request *rq, int flags) {
    if (!method || !u || !rq) return nullptr;
    const BuildSettings s = read_settings();
    RequestBuild b{.out = RequestText(nullptr), .rq = rq, .u = u, .s = s, .target = Target::Origin,
                   .who = "build_direct_request", .extra = extra};
    b.out.add(std::string(method) + ' ' + text_or(u->path, "/") + ' ' + version_word(s, u, flags) +
              "\r\n");
    if (!add_client_part(b)) return nullptr;
    if (u->login && !b.saw_authorization) add_url_authorization(b.out, u);
    b.out.add("Connection: close\r\n");
    if (s.insert_xff) add_forwarded_for(b);
    if (s.insert_via) add_via(b);
    b.out.add("\r\n");
    return b.out.release();
}

char *parent_request(const char *method, url *u, const char *extra, request *rq, int flags) {
    if (!method || !u || !rq) return nullptr;
    if (rq->flags & RQ_GO_DIRECT) return direct_request(method, u, extra, rq, flags);
    const BuildSettings s = read_settings();
    RequestBuild b{.out = RequestText("build_parent_request"), .rq = rq, .u = u, .s = s,
                   .target = Target::Proxy, .who = "build_parent_request", .extra = extra};
    const char *scheme = text_or(u->proto, "http");
    // The URL goes to the parent as the client wrote it (an ftp port other
    // than 21 kept, an IPv6 host in brackets); an http URL always names its
    // port.
    std::string line = std::string(method) + ' ' + scheme + "://" + login_prefix(u) + authority(u);
    if (strcasecmp(scheme, "http") == 0 && (!u->port || u->port == 80)) (line += ':') += std::to_string(u->port);
    line += text_or(u->path, "/");
    ((line += ' ') += version_word(s, u, flags)) += "\r\n";
    b.out.add(line);
    if (!add_client_part(b)) return nullptr;
    if (rq->peer_auth && !has_line_break(rq->peer_auth))
        b.out.add(std::string("Proxy-Authorization: Basic ") + rq->peer_auth + "\r\n");
    b.out.add("Connection: close\r\n");
    if (!b.merged.forwarded_for.empty()) b.out.add("X-Forwarded-For: " + b.merged.forwarded_for + "\r\n");
    if (s.insert_via) add_via(b);
    b.out.add("\r\n");
    return b.out.release();
}

}  // namespace

}  // namespace quib

extern "C" char *format_av_pair(const char *attr, const char *val) {
    return quib::guarded_entry("format_av_pair", static_cast<char *>(nullptr),
                               [&] { return quib::format_pair(attr, val); });
}

extern "C" char *build_direct_request(const char *method, url *u, const char *extra, request *rq,
                                      int flags) {
    return quib::guarded_entry("build_direct_request", static_cast<char *>(nullptr),
                               [&] { return quib::direct_request(method, u, extra, rq, flags); });
}

extern "C" char *build_parent_request(const char *method, url *u, const char *extra, request *rq,
                                      int flags) {
    return quib::guarded_entry("build_parent_request", static_cast<char *>(nullptr),
                               [&] { return quib::parent_request(method, u, extra, rq, flags); });
}
