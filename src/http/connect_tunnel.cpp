// CONNECT: a byte tunnel between the client and the requested host:port,
// opened directly or through the parent proxy, relayed both ways until one
// side ends, and logged with the bytes that came from the server.
#include "http/connect_tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "acl/decisions.h"
#include "cache/c_boundary.h"
#include "cache/destination.h"
#include "cache/upstream.h"
#include "config/settings.h"
#include "http/dispatch.h"
#include "http/refusal_page.h"
#include "http/rq_hash.h"
#include "log/access_log.h"
#include "quib/config.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "quib/session.h"
#include "util/monotonic.h"
#include "util/non_blocking.h"
#include "util/raii.h"
#include "util/xstrdup.h"
#include "config/current.h"

namespace quib {

namespace {

constexpr int kWriteTimeout = 300;       // seconds, every write of the tunnel
constexpr int kIdleTimeoutMs = 300000;   // no traffic either way ends the tunnel
constexpr int kChunk = 1024;

enum class Moved { Bytes, Again, Ended };

// One receive on `from` and its write to `to`.
Moved move_once(int from, int to, int write_timeout_s, long long *count) {
    char buf[kChunk];
    const ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Moved::Again;
    if (n <= 0) return Moved::Ended;
    if (count) *count += n;
    if (writet(to, buf, static_cast<int>(n), write_timeout_s) != n) return Moved::Ended;
    return Moved::Bytes;
}

struct ParentChoice {
    bool use = false;
    std::string host;
    int port = 0;
    std::string auth;
};

ParentChoice parent_for(const char *host) {
    ParentChoice p;
    if (!quib::cfg().parent_host[0] || is_local_dom(host)) return p;
    p.use = true;
    p.host = quib::cfg().parent_host;
    p.port = quib::cfg().parent_port;
    if (quib::cfg().parent_auth) p.auth = quib::cfg().parent_auth;
    return p;
}

// Asks the parent for the tunnel; its own answer reaches the client through
// the relay.
bool ask_parent(int server_so, request *rq, const char *host, int port) {
    std::string text = "CONNECT " + std::string(host) + ':' + std::to_string(port) + " HTTP/1.0\r\n";
    if (rq->peer_auth) {
        XPtr<char> line(format_av_pair("Proxy-Authorization: Basic", rq->peer_auth));
        if (!line) return false;
        text += line.get();
    }
    text += "\r\n";
    return writet(server_so, text.data(), static_cast<int>(text.size()), kWriteTimeout) ==
           static_cast<int>(text.size());
}

// The direct connection; false when it failed (the client got the page).
// The socket is made for the family of the host's address.
bool connect_direct(int client_so, Fd &server, request *rq, const char *host, int port) {
    rq->flags |= RQ_SERVED_DIRECT;
    sockaddr_storage sa{};
    if (!destination_address(rq, host, &sa)) {
        say_bad_request(client_so, "Can't translate name to address", host, ERR_RESOLVE, rq);
        return false;
    }
    server.reset(socket(sa.ss_family, SOCK_STREAM, 0));
    if (!server.valid()) {
        say_bad_request(client_so, "Can't create socket", std::strerror(errno), ERR_INTERNAL, rq);
        return false;
    }
    bind_server_so(server.get(), rq);
    socklen_t len = sizeof(sockaddr_in);
    if (sa.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(sa).sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in &>(sa).sin_port = htons(static_cast<uint16_t>(port));
    }
    my_xlog(LOG_DBG, "send_ssl(): Connecting %s:%d\n", host, port);
    int rc;
    do {
        rc = connect(server.get(), reinterpret_cast<sockaddr *>(&sa), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        say_bad_request(client_so, "Can't connect", std::strerror(errno), ERR_TRANSFER, rq);
        return false;
    }
    return true;
}

bool valid_target(const char *host) {
    if (!host || !*host) return false;
    for (const char *c = host; *c; ++c)
        if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f) return false;
    return true;
}

}  // namespace

long long relay_tunnel(int client_so, int server_so, int idle_ms, int write_timeout_s) {
    long long from_server = 0;
    for (;;) {
        pollfd fds[2] = {{server_so, POLLIN, 0}, {client_so, POLLIN, 0}};
        const int rc = poll(fds, 2, idle_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;  // idle too long, or the wait failed
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) break;
        // A hang-up still has to deliver what arrived before it: read on.
        constexpr short kReadable = POLLIN | POLLHUP;
        if (fds[0].revents & kReadable &&
            move_once(server_so, client_so, write_timeout_s, &from_server) == Moved::Ended)
            break;
        if (fds[1].revents & kReadable &&
            move_once(client_so, server_so, write_timeout_s, nullptr) == Moved::Ended)
            break;
    }
    return from_server;
}

namespace {

// answered: the client has its 200 already (the interception rules read
// its first bytes before choosing the tunnel).
void serve_tunnel(int client_so, request *rq, bool answered) {
    const long long start = now_ms();
    const char *host = rq->url.host;
    const int port = rq->url.port;
    if (!valid_target(host)) {
        say_bad_request(client_so, "Bad request format.\n", "", ERR_BAD_REQUEST, rq);
        return;
    }
    my_xlog(LOG_DBG, "send_ssl(): Connecting %s:%d\n", host, port);

    const ParentChoice parent = answered ? ParentChoice{} : parent_for(host);
    Fd server;
    if (parent.use) {
        if (!parent.auth.empty()) set_rq_text(rq->peer_auth, parent.auth.c_str());
        server.reset(parent_connect(client_so, parent.host.c_str(), parent.port, rq));
        if (!server.valid()) return;  // the client has its page
    }

    long long from_server = 0;
    bool open;
    // parent_connect goes straight to the origin for a local destination;
    // that origin must not see a CONNECT line of its own.
    if (parent.use && !(rq->flags & RQ_GO_DIRECT)) {
        open = ask_parent(server.get(), rq, host, port);
        if (open) {
            set_non_blocking(client_so, "send_ssl");
            set_non_blocking(server.get(), "send_ssl");
        }
    } else {
        open = parent.use || connect_direct(client_so, server, rq, host, port);
        if (open) {
            set_non_blocking(client_so, "send_ssl");
            set_non_blocking(server.get(), "send_ssl");
            static const char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";
            const int len = static_cast<int>(sizeof kEstablished - 1);
            open = answered || writet(client_so, kEstablished, len, kWriteTimeout) == len;
        }
    }
    if (open) from_server = relay_tunnel(client_so, server.get(), kIdleTimeoutMs, kWriteTimeout);

    const long long elapsed = now_ms() - start;
    server.reset();
    const int total = from_server > INT_MAX ? INT_MAX : static_cast<int>(from_server);
    set_rq_tag(rq, "TCP_MISS");
    rq->code = 555;
    rq->received = total;
    rq->sent = total;
    set_rq_text(rq->hierarchy, "DIRECT");
    set_rq_text(rq->source, host);
    log_access(elapsed > INT_MAX ? INT_MAX : static_cast<int>(elapsed), rq, nullptr);
}

}  // namespace

void tunnel_answered(int client_so, request *rq) { serve_tunnel(client_so, rq, true); }

}  // namespace quib

extern "C" void send_ssl(int client_so, request *rq) {
    if (!rq) return;
    quib::guarded_entry("send_ssl", 0, [&] {
        quib::serve_tunnel(client_so, rq, false);
        return 0;
    });
}
