// The request texts sent upstream: exact texts for client requests of every
// shape, the Via mark and its loop detection, and the outgoing bind.
// The settings headers carry the regular-expression library's regex_t,
// which cannot meet <regex.h>: GoogleTest must not pull that in.
#define GTEST_HAS_POSIX_RE 0
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/upstream.h"
#include "config/configuration.h"
#include "util/outgoing.h"
#include "quib/core.h"
#include "quib/dns.h"
#include "quib/request.h"
#include "quib/session.h"
#include "util/raii.h"

namespace {

constexpr const char kMark[] = "proxy.test:3128 (Quib 9.9)";

struct Settings {
    int via = 1, xff = 1, http11 = 0;
};

void apply(const Settings &s) {
    quib::building().insert_via = s.via;
    quib::building().insert_x_forwarded_for = s.xff;
    quib::building().force_http11 = s.http11;
    std::strcpy(host_name, "proxy.test");
    quib::building().http_port = 3128;
    version = "9.9";
}

// A client request parsed from its text, from 10.1.2.3.
struct Request {
    request rq{};
    explicit Request(const std::string &text) {
        rq.listen_so = -1;
        rq.client_sa.sin_family = AF_INET;
        inet_pton(AF_INET, "10.1.2.3", &rq.client_sa.sin_addr);
        std::string buf = text;
        int checked = 0;
        EXPECT_EQ(check_headers(&rq, buf.data(), buf.data() + buf.size(), &checked, -1), 0) << text;
        EXPECT_EQ(rq.headers_done, 1) << text;
    }
    ~Request() { free_request(&rq); }
};

enum class Builder { Direct, Parent };

std::string build(Builder b, Request &r, const char *extra = nullptr, int flags = 0) {
    quib::XPtr<char> text(b == Builder::Direct
                              ? build_direct_request(r.rq.method, &r.rq.url, extra, &r.rq, flags)
                              : build_parent_request(r.rq.method, &r.rq.url, extra, &r.rq, flags));
    return text ? std::string(text.get()) : std::string("(none)");
}

struct Case {
    const char *name;
    Builder builder;
    Settings settings;
    const char *client;
    const char *upstream;
    const char *extra = nullptr;
    int flags = 0;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"direct_drops_hop_by_hop_and_adds_host", Builder::Direct, {},
         "GET http://example.com/a?b=1 HTTP/1.0\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n"
         "Connection: keep-alive\r\nProxy-Authorization: Basic eHg6eXk=\r\n\r\n",
         "GET /a?b=1 HTTP/1.0\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n"
         "X-Forwarded-For: 10.1.2.3\r\nVia: 1.0 proxy.test:3128 (Quib 9.9)\r\n\r\n"},
        {"direct_drops_fields_named_by_connection", Builder::Direct, {.via = 0, .xff = 0},
         "GET http://example.com/ HTTP/1.1\r\nConnection: X-Hop, close\r\nX-Hop: 1\r\n"
         "Keep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2c\r\nTrailer: X\r\nAccept: a\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: a\r\nConnection: close\r\n\r\n"},
        {"direct_host_is_the_url_authority", Builder::Direct, {},
         "GET http://example.com:8080/ HTTP/1.1\r\nHost: evil.example\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: example.com:8080\r\nConnection: close\r\n"
         "X-Forwarded-For: 10.1.2.3\r\nVia: 1.1 proxy.test:3128 (Quib 9.9)\r\n\r\n"},
        {"direct_generated_host_has_its_port", Builder::Direct, {},
         "GET http://example.com:8080/x HTTP/1.0\r\n\r\n",
         "GET /x HTTP/1.0\r\nHost: example.com:8080\r\nConnection: close\r\n"
         "X-Forwarded-For: 10.1.2.3\r\nVia: 1.0 proxy.test:3128 (Quib 9.9)\r\n\r\n"},
        {"direct_appends_mark_to_foreign_via", Builder::Direct, {},
         "GET http://example.com/ HTTP/1.0\r\nVia: 1.0 other:80\r\nVia: 1.1 third\r\nAccept: a\r\n"
         "X-Forwarded-For: 10.9.9.9\r\n\r\n",
         "GET / HTTP/1.0\r\nHost: example.com\r\nAccept: a\r\nConnection: close\r\n"
         "X-Forwarded-For: 10.9.9.9, 10.1.2.3\r\n"
         "Via: 1.0 other:80, 1.1 third, 1.0 proxy.test:3128 (Quib 9.9)\r\n\r\n"},
        {"direct_url_credentials_become_authorization", Builder::Direct, {},
         "GET http://user:pw@example.com/ HTTP/1.0\r\n\r\n",
         "GET / HTTP/1.0\r\nHost: example.com\r\nAuthorization: Basic dXNlcjpwdw==\r\n"
         "Connection: close\r\nX-Forwarded-For: 10.1.2.3\r\nVia: 1.0 proxy.test:3128 (Quib 9.9)\r\n\r\n"},
        {"direct_url_user_without_password", Builder::Direct, {.via = 0, .xff = 0},
         "GET http://user@example.com/ HTTP/1.0\r\n\r\n",
         "GET / HTTP/1.0\r\nHost: example.com\r\nAuthorization: Basic dXNlcjo=\r\n"
         "Connection: close\r\n\r\n"},
        {"direct_client_authorization_wins", Builder::Direct, {.via = 0, .xff = 0},
         "GET http://user:pw@example.com/ HTTP/1.0\r\nAuthorization: Basic b3duOm93bg==\r\n\r\n",
         "GET / HTTP/1.0\r\nHost: example.com\r\nAuthorization: Basic b3duOm93bg==\r\n"
         "Connection: close\r\n\r\n"},
        {"direct_via_off_passes_client_via", Builder::Direct, {.via = 0, .xff = 0},
         "GET http://example.com/ HTTP/1.0\r\nVia: 1.1 proxy.test:3128 (Quib 9.9)\r\n\r\n",
         "GET / HTTP/1.0\r\nHost: example.com\r\nVia: 1.1 proxy.test:3128 (Quib 9.9)\r\n"
         "Connection: close\r\n\r\n"},
        {"direct_forced_http11_with_extra", Builder::Direct, {.via = 1, .xff = 0, .http11 = 1},
         "GET http://example.com/ HTTP/1.0\r\n\r\n",
         "GET / HTTP/1.1\r\nIf-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\nHost: example.com\r\n"
         "Connection: close\r\nVia: 1.0 proxy.test:3128 (Quib 9.9)\r\n\r\n",
         "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n"},
        {"direct_extra_condition_replaces_the_clients", Builder::Direct, {.via = 0, .xff = 0},
         "GET http://example.com/ HTTP/1.1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
         "GET / HTTP/1.1\r\nIf-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\nHost: example.com\r\n"
         "Connection: close\r\n\r\n",
         "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n"},
        {"direct_flag_keeps_client_version", Builder::Direct, {.via = 0, .xff = 0, .http11 = 1},
         "GET http://example.com/ HTTP/1.0\r\n\r\n",
         "GET / HTTP/1.0\r\nHost: example.com\r\nConnection: close\r\n\r\n", nullptr,
         BUILD_KEEP_CLIENT_VERSION},
        {"parent_full_url_no_forwarded_for", Builder::Parent, {},
         "GET http://example.com/a HTTP/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n"
         "Proxy-Authorization: Basic eHg6eXk=\r\n\r\n",
         "GET http://example.com:80/a HTTP/1.0\r\nHost: example.com\r\nAccept: */*\r\n"
         "Connection: close\r\nVia: 1.0 proxy.test:3128 (Quib 9.9)\r\n\r\n"},
        {"parent_keeps_url_credentials_in_line", Builder::Parent, {.via = 0},
         "GET http://user:pw@example.com:8080/ HTTP/1.0\r\nAuthorization: Basic b3duOm93bg==\r\n\r\n",
         "GET http://user:pw@example.com:8080/ HTTP/1.0\r\nHost: example.com:8080\r\n"
         "Authorization: Basic b3duOm93bg==\r\nConnection: close\r\n\r\n"},
        {"parent_ftp_url_without_port", Builder::Parent, {.via = 0},
         "GET ftp://anon@ftp.example.com/pub/ HTTP/1.0\r\n\r\n",
         "GET ftp://anon@ftp.example.com/pub/ HTTP/1.0\r\nHost: ftp.example.com\r\n"
         "Connection: close\r\n\r\n"},
        {"parent_appends_mark_to_foreign_via", Builder::Parent, {},
         "GET http://example.com/ HTTP/1.0\r\nHost: example.com\r\nVia: 1.0 other\r\n\r\n",
         "GET http://example.com:80/ HTTP/1.0\r\nHost: example.com\r\n"
         "Connection: close\r\nVia: 1.0 other, 1.0 proxy.test:3128 (Quib 9.9)\r\n\r\n"},
    };
    return table;
}

class UpstreamText : public ::testing::TestWithParam<Case> {};

TEST_P(UpstreamText, ExactText) {
    const Case &c = GetParam();
    apply(c.settings);
    Request r(c.client);
    EXPECT_EQ(build(c.builder, r, c.extra, c.flags), c.upstream);
}

INSTANTIATE_TEST_SUITE_P(Builders, UpstreamText, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UpstreamParent, UpstreamAuthorisationAndGoDirect) {
    apply({.via = 0, .xff = 0});
    Request r("GET http://example.com/ HTTP/1.0\r\n\r\n");
    r.rq.peer_auth = static_cast<char *>(xmalloc(16, "test"));
    std::strcpy(r.rq.peer_auth, "dTpw");
    EXPECT_EQ(build(Builder::Parent, r),
              "GET http://example.com:80/ HTTP/1.0\r\nHost: example.com\r\n"
              "Proxy-Authorization: Basic dTpw\r\nConnection: close\r\n\r\n");
    // Past the parent the origin gets the direct form, without the parent's credentials.
    r.rq.flags |= RQ_GO_DIRECT;
    EXPECT_EQ(build(Builder::Parent, r), "GET / HTTP/1.0\r\nHost: example.com\r\nConnection: close\r\n\r\n");
}

TEST(UpstreamLoop, OwnMarkRefusesBothBuilders) {
    apply({});
    struct {
        const char *via;
        bool loop;
    } vias[] = {
        {"1.1 proxy.test:3128 (Quib 9.9)", true},
        {"1.0 a, 1.1 proxy.test:3128 (Quib 9.9)", true},
        {"1.0 a,proxy.test:3128 (Quib 9.9)", true},
        {"1.1 xproxy.test:3128 (Quib 9.9)", false},   // another host ending the same way
        {"1.1 PROXY.TEST:3128 (Quib 9.9)", false},    // the comparison is exact
        {"1.1 proxy.test:3128 (Quib 9.8)", false},
        {"1.1 proxy.test:3129 (Quib 9.9)", false},
    };
    for (const auto &v : vias) {
        for (Builder b : {Builder::Direct, Builder::Parent}) {
            Request r(std::string("GET http://example.com/ HTTP/1.0\r\nVia: ") + v.via + "\r\n\r\n");
            const std::string text = build(b, r);
            if (v.loop) {
                EXPECT_EQ(text, "(none)") << v.via;
            } else {
                EXPECT_NE(text.find(std::string("Via: ") + v.via + ", 1.0 " + kMark + "\r\n"),
                          std::string::npos)
                    << v.via << "\n" << text;
            }
        }
    }
    // Without insert_via there is no mark to look for: a looping request passes.
    apply({.via = 0});
    Request r("GET http://example.com/ HTTP/1.0\r\nVia: 1.1 proxy.test:3128 (Quib 9.9)\r\n\r\n");
    EXPECT_NE(build(Builder::Direct, r), "(none)");
}

TEST(UpstreamHeaders, LineBreaksInsideHeadersNeverReachUpstream) {
    apply({.via = 1, .xff = 0});
    Request r("GET http://example.com/ HTTP/1.0\r\n\r\n");
    put_av_pair(&r.rq.av_pairs, "X-Evil:", "a\rInjected: 1");
    put_av_pair(&r.rq.av_pairs, "Via:", "1.0 a\r\nInjected: 2");
    put_av_pair(&r.rq.av_pairs, "Accept:", "b");
    for (Builder b : {Builder::Direct, Builder::Parent}) {
        const std::string text = build(b, r);
        EXPECT_EQ(text.find("Injected"), std::string::npos) << text;
        EXPECT_NE(text.find("Accept: b\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("Via: 1.0 ") + kMark + "\r\n"), std::string::npos) << text;
    }
}

TEST(UpstreamFormat, AvPair) {
    quib::XPtr<char> line(format_av_pair("Accept:", "text/html"));
    EXPECT_STREQ(line.get(), "Accept: text/html\r\n");
    quib::XPtr<char> blank(format_av_pair("", "ignored"));
    EXPECT_STREQ(blank.get(), "\r\n");
}

sockaddr_in local_address(int so) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(so, reinterpret_cast<sockaddr *>(&sa), &len);
    return sa;
}

std::string dotted(const sockaddr_in &sa) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return text;
}

TEST(UpstreamBind, OriginUsesRequestAddressProxiesUseGlobal) {
    request rq{};
    rq.conn_from_sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &rq.conn_from_sa.sin_addr);
    quib::connect_from.enabled = true;
    quib::connect_from.sa = {};
    quib::connect_from.sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &quib::connect_from.sa.sin_addr);

    rq.flags = RQ_SERVED_DIRECT;
    quib::Fd direct(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(bind_server_so(direct.get(), &rq), 0);
    EXPECT_EQ(dotted(local_address(direct.get())), "127.0.0.2");

    rq.flags = 0;
    quib::Fd parent(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(bind_server_so(parent.get(), &rq), 0);
    EXPECT_EQ(dotted(local_address(parent.get())), "127.0.0.3");

    quib::connect_from.enabled = false;
    quib::Fd unbound(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(bind_server_so(unbound.get(), &rq), 0);
    EXPECT_EQ(local_address(unbound.get()).sin_port, 0);

    // A bad address is reported, and the caller may still connect.
    rq.flags = RQ_GO_DIRECT;
    inet_pton(AF_INET, "192.0.2.1", &rq.conn_from_sa.sin_addr);
    quib::Fd failed(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_NE(bind_server_so(failed.get(), &rq), 0);
}

}  // namespace
