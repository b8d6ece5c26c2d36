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

#include "cache/c_boundary.h"
#include "cache/upstream.h"
#include "config/settings.h"
#include "log/client_text.h"
#include "quib/config.h"
#include "quib/core.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/raii.h"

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
    ReadGuard config(config_lock);
    s.insert_via = ::insert_via != 0;
    s.insert_xff = insert_x_forwarded_for != 0;
    s.force_http11 = ::force_http11 != 0;
    s.mark = via_mark(host_name, http_port, version);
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
        if (line.size() >= std::strlen(name) && strncasecmp(line.data(), name, std::strlen(name)) == 0)
            return true;
    return false;
}

// Collects the request text; the parent builder also logs every line.
class RequestText {
public:
    explicit RequestText(const char *log_as) : log_as_(log_as) {}

    void add(std::string_view line) {
        text_ += line;
        if (!log_as_ || !(__atomic_load_n(&verbosity_level, __ATOMIC_RELAXED) & LOG_DBG)) return;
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

// Copies the client's headers.  false when a loop was found or memory ran
// out.  via_written reports whether a Via line went out; saw_authorization
// whether the client sent its own Authorization.
bool copy_client_headers(RequestText &out, const request *rq, const BuildSettings &s,
                         Target target, const char *builder, bool &via_written,
                         bool &saw_authorization) {
    for (const av *a = rq->av_pairs; a; a = a->next) {
        if (!a->attr) continue;
        if (is_attr(a->attr, "Proxy-Connection:") || is_attr(a->attr, "Proxy-Authorization:") ||
            is_attr(a->attr, "Connection:"))
            continue;
        const char *val = a->val ? a->val : "";
        // A line break inside a header would let the client write lines of
        // its own into the upstream request.
        if (has_line_break(a->attr) || has_line_break(val)) {
            my_xlog(LOG_NOTICE, "%s(): Header with a line break dropped.\n", builder);
            continue;
        }
        if (is_attr(a->attr, "Via:") && s.insert_via && !via_written) {
            XPtr<char> formatted(format_av_pair(a->attr, val));
            if (!formatted) return false;
            std::string_view line(formatted.get());
            line = line.substr(0, line.find_first_of("\r\n"));
            const std::string cut(line);
            if (via_has_loop(line, s.mark)) {
                my_xlog(LOG_INFO | LOG_NOTICE, "%s(): Loop detected: %s\n", builder, cut.c_str());
                return false;
            }
            out.add(cut + ", " + s.mark + "\r\n");
            via_written = true;
            continue;
        }
        if (target == Target::Origin && is_attr(a->attr, "Authorization:")) saw_authorization = true;
        out.add_pair(a->attr, val);
    }
    return !out.failed();
}

void add_host_line(RequestText &out, const request *rq, const url *u) {
    if (!(rq->flags & RQ_HAS_HOST)) out.add_pair("Host:", text_or(u->host, ""));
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

void add_forwarded_for(RequestText &out, const request *rq) {
    out.add("X-Forwarded-For: " + client_address_text(*rq) + "\r\n");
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

char *direct_request(const char *method, url *u, const char *extra, request *rq, int flags) {
    if (!method || !u || !rq) return nullptr;
    const BuildSettings s = read_settings();
    RequestText out(nullptr);
    out.add(std::string(method) + ' ' + text_or(u->path, "/") + ' ' + version_word(s, u, flags) +
            "\r\n");
    if (extra) out.add(extra);
    add_host_line(out, rq, u);
    bool via_written = false, saw_authorization = false;
    if (!copy_client_headers(out, rq, s, Target::Origin, "build_direct_request", via_written,
                             saw_authorization))
        return nullptr;
    if (u->login && !saw_authorization) add_url_authorization(out, u);
    out.add("Connection: close\r\n");
    if (s.insert_xff) add_forwarded_for(out, rq);
    if (s.insert_via && !via_written) out.add("Via: " + s.mark + "\r\n");
    out.add("\r\n");
    return out.release();
}

char *parent_request(const char *method, url *u, const char *extra, request *rq, int flags) {
    if (!method || !u || !rq) return nullptr;
    if (rq->flags & RQ_GO_DIRECT) return direct_request(method, u, extra, rq, flags);
    const BuildSettings s = read_settings();
    RequestText out("build_parent_request");
    const char *scheme = text_or(u->proto, "http");
    const char *host = text_or(u->host, "");
    // The URL goes to the parent as the client wrote it: an IPv6 host in
    // brackets, an ftp port other than 21 kept.
    const bool v6 = std::strchr(host, ':') != nullptr;
    std::string line = std::string(method) + ' ' + scheme + "://" + login_prefix(u) + (v6 ? "[" : "") + host +
                       (v6 ? "]" : "");
    if (strcasecmp(scheme, "http") == 0 || (strcasecmp(scheme, "ftp") == 0 && u->port && u->port != 21))
        (line += ':') += std::to_string(u->port);
    line += text_or(u->path, "/");
    ((line += ' ') += version_word(s, u, flags)) += "\r\n";
    out.add(line);
    if (extra) out.add(extra);
    add_host_line(out, rq, u);
    bool via_written = false, saw_authorization = false;
    if (!copy_client_headers(out, rq, s, Target::Proxy, "build_parent_request", via_written,
                             saw_authorization))
        return nullptr;
    if (rq->peer_auth && !has_line_break(rq->peer_auth))
        out.add(std::string("Proxy-Authorization: Basic ") + rq->peer_auth + "\r\n");
    out.add("Connection: close\r\n");
    if (s.insert_via && !via_written) out.add("Via: " + s.mark + "\r\n");
    out.add("\r\n");
    return out.release();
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
