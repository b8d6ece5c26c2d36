#include "http/tls_intercept.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "acl/acl_match.h"
#include "acl/decisions.h"
#include "cache/c_boundary.h"
#include "cache/destination.h"
#include "cache/upstream.h"
#include "config/settings.h"
#include "http/connect_tunnel.h"
#include "http/intercepted.h"
#include "http/refusal_page.h"
#include "http/rq_hash.h"
#include "log/access_log.h"
#include "quib/config.h"
#include "quib/core.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "quib/session.h"
#include "tls/client.h"
#include "tls/client_hello.h"
#include "tls/mint.h"
#include "tls/server.h"
#include "util/monotonic.h"
#include "util/raii.h"
#include "util/xstrdup.h"
#include "config/current.h"

namespace quib {
namespace {

constexpr int kHelloWaitMs = 5000;   // a client that says nothing is not speaking TLS
constexpr int kWriteTimeout = 30;
constexpr int kPageRequestWaitMs = 5000;

enum class Decision { None, Tunnel, Intercept };

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};

// The first bytes of the connection, left in place: Complete with the
// server name, NotTls, or Incomplete when the client stopped short.
tls::Hello peek_hello(int so, std::string &name) {
    std::string buf(tls::kMaxHelloBytes, '\0');
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelloWaitMs);
    size_t seen = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return seen ? tls::Hello::Incomplete : tls::Hello::NotTls;
        pollfd p{so, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return seen ? tls::Hello::Incomplete : tls::Hello::NotTls;
        const ssize_t n = recv(so, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return tls::Hello::Incomplete;
        }
        const tls::Hello h = tls::read_client_hello(reinterpret_cast<const unsigned char *>(buf.data()),
                                               static_cast<size_t>(n), name);
        if (h != tls::Hello::Incomplete) return h;
        if (static_cast<size_t>(n) == seen) {
            // Nothing new yet: wait for more than what is queued.
            poll(nullptr, 0, 5);
        }
        seen = static_cast<size_t>(n);
    }
}

// The first rule whose ACLs match the CONNECT, its destination name being
// the server name the client asked for.
Decision decide(request *rq, const std::string &name) {
    char *sni = name.empty() ? nullptr : xstrdup(name.c_str(), "tls rules");
    char *connect_host = nullptr;
    if (sni) {
        MutexGuard g(rq_texts_lock(rq));
        connect_host = std::exchange(rq->url.host, sni);
    }
    Decision d = Decision::None;
    {
        ReadGuard config(config_lock);
        for (const Configuration::TlsRule &r : quib::cfg().tls_rules) {
            if (rq_match_acl_access(r.access, rq)) {
                d = r.intercept ? Decision::Intercept : Decision::Tunnel;
                break;
            }
        }
    }
    if (sni) {
        {
            MutexGuard g(rq_texts_lock(rq));
            rq->url.host = connect_host;
        }
        xfree(sni);
    }
    return d;
}

bool have_rules_for(const char *host) {
    ReadGuard config(config_lock);
    if (quib::cfg().tls_rules.empty()) return false;
    // Through a parent the tunnel is the parent's: only direct ones are read.
    return !(quib::cfg().parent_host[0] && !is_local_dom(host));
}

// A connected socket to the CONNECT's destination; -1 with why set.
int connect_origin(request *rq, std::string &why) {
    sockaddr_storage sa{};
    if (!destination_address(rq, rq->url.host, &sa)) {
        why = std::string("Can't translate name to address: ") + rq->url.host;
        return -1;
    }
    Fd so(socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!so.valid()) {
        why = std::string("Can't create socket: ") + std::strerror(errno);
        return -1;
    }
    bind_server_so(so.get(), rq);
    socklen_t len = sizeof(sockaddr_in);
    if (sa.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(sa).sin6_port = htons(static_cast<uint16_t>(rq->url.port));
        len = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in &>(sa).sin_port = htons(static_cast<uint16_t>(rq->url.port));
    }
    int rc;
    do rc = connect(so.get(), reinterpret_cast<sockaddr *>(&sa), len);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        why = std::string("Can't connect to ") + rq->url.host + ": " + std::strerror(errno);
        return -1;
    }
    return so.release();
}

std::string client_text(const request *rq) {
    char text[64] = "?";
    inet_ntop(AF_INET, &rq->client_sa.sin_addr, text, sizeof text);
    return text;
}

// The client's own socket for the relay: the session closes its copy
// when the CONNECT ends.
Fd client_copy(int so) {
    Fd copy(fcntl(so, F_DUPFD_CLOEXEC, 0));
    if (copy.valid()) {
        const int fl = fcntl(copy.get(), F_GETFL);
        if (fl >= 0) fcntl(copy.get(), F_SETFL, fl & ~O_NONBLOCK);  // the handshake blocks (with a limit)
    }
    return copy;
}

void log_connect(request *rq, long long start, int code, const char *tag) {
    set_rq_tag(rq, tag);
    rq->code = code;
    set_rq_text(rq->hierarchy, "DIRECT");
    set_rq_text(rq->source, rq->url.host ? rq->url.host : "");
    const long long elapsed = now_ms() - start;
    log_access(elapsed > INT_MAX ? INT_MAX : static_cast<int>(elapsed), rq, nullptr);
}

// The origin failed verification: never mimicked.  The client gets the
// reason on a page over TLS under a certificate for the name alone, or the
// connection closed.
void refuse_unverified(int so, request *rq, const std::string &name, const std::string &why) {
    bool page;
    page = quib::cfg().tls_failure_page != 0;
    if (!page) return;
    std::string fail;
    tls::CtxPtr ctx = tls::intercept_context(name, nullptr, fail);
    if (!ctx) return;
    Fd plain(tls::accept_tls_with(ctx, client_copy(so), client_text(rq), fail));
    if (!plain.valid()) return;
    // Read the request first: closing on unread bytes would reset the
    // connection before the client saw the page.
    char buf[8192];
    std::string head;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPageRequestWaitMs);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < sizeof buf * 4 &&
           std::chrono::steady_clock::now() < until) {
        pollfd p{plain.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(plain.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    say_error_page(plain.get(), "TLS connection to the server failed.", why.c_str(), ERR_TRANSFER, 502, rq);
}

// The relay's end of an intercepted client connection forgets it.
struct Forget {
    quib::Mutex lock{quib::LockRank::tls_forget};
    unsigned long long id = 0;
    bool ended = false;
};

void intercept(int so, request *rq, const std::string &name, long long start) {
    std::string why;
    if (!tls::load_intercept_ca(why)) {
        my_xlog(LOG_SEVERE, "tls_intercept: %s\n", why.c_str());
        log_connect(rq, start, 500, "TCP_MISS");
        return;
    }
    const int port = rq->url.port;
    Fd origin(connect_origin(rq, why));
    X509 *raw_cert = nullptr;
    int origin_plain = -1;
    if (origin.valid()) origin_plain = tls::connect_tls(std::move(origin), name, port, why, &raw_cert);
    std::unique_ptr<X509, X509Free> cert(raw_cert);
    if (origin_plain < 0) {
        my_xlog(LOG_NOTICE | LOG_DBG, "tls_intercept: %s\n", why.c_str());
        refuse_unverified(so, rq, name, why);
        log_connect(rq, start, 502, "TCP_MISS");
        return;
    }
    ::close(origin_plain);  // verified; the requests take connections of their own
    tls::CtxPtr ctx = tls::intercept_context(name, cert.get(), why);
    if (!ctx) {
        my_xlog(LOG_SEVERE, "tls_intercept: %s\n", why.c_str());
        log_connect(rq, start, 500, "TCP_MISS");
        return;
    }
    auto forget = std::make_shared<Forget>();
    const int plain = tls::accept_tls_with(ctx, client_copy(so), client_text(rq), why, [forget] {
        quib::MutexGuard g(forget->lock);
        forget->ended = true;
        if (forget->id) forget_intercepted(forget->id);
    });
    if (plain < 0) {
        // Typically a client that does not trust the CA: its alert says so.
        my_xlog(LOG_NOTICE | LOG_DBG, "tls_intercept: %s (%s)\n", why.c_str(), name.c_str());
        log_connect(rq, start, 502, "TCP_MISS");
        return;
    }
    note_intercepted(plain, name, port);
    {
        quib::MutexGuard g(forget->lock);
        forget->id = intercepted_id(plain);
        if (forget->ended) forget_intercepted(forget->id);
    }
    log_connect(rq, start, 200, "TCP_MISS");
    sockaddr_in sa = rq->client_sa;
    if (run_module(plain, run_client, rq->listen_so, &sa) != 0) my_xlog(LOG_SEVERE, "tls_intercept: can't serve %s\n", name.c_str());
}

}  // namespace

bool intercept_connect(int so, request *rq) {
    if (!rq || !rq->url.host || !have_rules_for(rq->url.host)) return false;
    const long long start = now_ms();
    static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    const int len = static_cast<int>(sizeof kEstablished - 1);
    if (writet(so, kEstablished, len, kWriteTimeout) != len) return true;
    std::string sni;
    const tls::Hello hello = peek_hello(so, sni);
    if (hello != tls::Hello::Complete) {
        bool tunnel;
        tunnel = quib::cfg().tls_non_tls_tunnel != 0;
        if (tunnel && hello == tls::Hello::NotTls) {
            tunnel_answered(so, rq);
        } else {
            log_connect(rq, start, 403, "TCP_DENIED");
        }
        return true;
    }
    const std::string name = sni.empty() ? rq->url.host : sni;
    switch (decide(rq, sni)) {
    case Decision::Intercept:
        intercept(so, rq, name, start);
        break;
    case Decision::Tunnel:
    case Decision::None:
        tunnel_answered(so, rq);
        break;
    }
    return true;
}

}  // namespace quib
