// CONNECT: a byte tunnel between the client and the requested host:port,
// opened directly or through the parent proxy, relayed both ways until one
// side ends, and logged with the bytes that came from the server.
#include "http/connect_tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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

// One receive on `from` and its write to `to`; the bytes written are
// counted, and the first ones kept in head (when given).
Moved move_once(int from, int to, int write_timeout_s, long long *count, std::string *head) {
    char buf[kChunk];
    const ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Moved::Again;
    if (n <= 0) return Moved::Ended;
    if (head && head->size() < TunnelBytes::kHead)
        head->append(buf, std::min<size_t>(static_cast<size_t>(n), TunnelBytes::kHead - head->size()));
    if (writet(to, buf, static_cast<int>(n), write_timeout_s) != n) return Moved::Ended;
    *count += n;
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

// A destination that cannot be reached is the gateway's failure, as for
// any other request: 502, or 504 when it did not answer in time; only a
// failure of this proxy's own is a 500.  The status is also logged.
void refuse_tunnel(int client_so, request *rq, const char *reason, const char *detail, int code, int status) {
    rq->code = status;
    say_error_page(client_so, reason, detail, code, status, rq);
}

// The direct connection; false when it failed (the client got the page).
// The socket is made for the family of the host's address.
bool connect_direct(int client_so, Fd &server, request *rq, const char *host, int port) {
    rq->flags |= RQ_SERVED_DIRECT;
    sockaddr_storage sa{};
    if (!destination_address(rq, host, &sa)) {
        refuse_tunnel(client_so, rq, "Can't translate name to address", host, ERR_RESOLVE, 502);
        return false;
    }
    server.reset(socket(sa.ss_family, SOCK_STREAM, 0));
    if (!server.valid()) {
        refuse_tunnel(client_so, rq, "Can't create socket", std::strerror(errno), ERR_INTERNAL, 500);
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
        const int failure = errno;
        refuse_tunnel(client_so, rq, "Can't connect", std::strerror(failure), ERR_TRANSFER,
                      failure == ETIMEDOUT ? 504 : 502);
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

TunnelBytes relay_tunnel_counted(int client_so, int server_so, int idle_ms, int write_timeout_s) {
    TunnelBytes moved;
    for (;;) {
        pollfd fds[2] = {{server_so, POLLIN, 0}, {client_so, POLLIN, 0}};
        const int rc = poll(fds, 2, idle_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;  // idle too long, or the wait failed
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) break;
        // A hang-up still has to deliver what arrived before it: read on.
        constexpr short kReadable = POLLIN | POLLHUP;
        if (fds[0].revents & kReadable &&
            move_once(server_so, client_so, write_timeout_s, &moved.from_server, &moved.head) == Moved::Ended)
            break;
        if (fds[1].revents & kReadable &&
            move_once(client_so, server_so, write_timeout_s, &moved.from_client, nullptr) == Moved::Ended)
            break;
    }
    return moved;
}

long long relay_tunnel(int client_so, int server_so, int idle_ms, int write_timeout_s) {
    return relay_tunnel_counted(client_so, server_so, idle_ms, write_timeout_s).from_server;
}

namespace {

// The status of the parent's answer to the CONNECT, read from the first
// bytes it sent ("HTTP/1.x NNN"); 0 when it sent none or something else.
int parent_status(const std::string &head) {
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
    const size_t at = head.find(' ');
    if (at == std::string::npos || at + 4 > head.size()) return 0;
    int status = 0;
    for (size_t i = at + 1; i < at + 4; ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        status = status * 10 + (head[i] - '0');
    }
    return status;
}

int clamp_int(long long v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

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
    rq->code = 0;
    if (parent.use) {
        if (!parent.auth.empty()) set_rq_text(rq->peer_auth, parent.auth.c_str());
        server.reset(parent_connect(client_so, parent.host.c_str(), parent.port, rq));
    }

    TunnelBytes moved;
    bool open = false;
    // parent_connect goes straight to the origin for a local destination;
    // that origin must not see a CONNECT line of its own.
    const bool through_parent = parent.use && !(rq->flags & RQ_GO_DIRECT);
    const bool parent_failed = parent.use && !server.valid();  // the client has its page
    if (parent_failed) {
        open = false;
    } else if (through_parent) {
        open = ask_parent(server.get(), rq, host, port);
        if (open) {
            set_non_blocking(client_so, "send_ssl");
            set_non_blocking(server.get(), "send_ssl");
        } else {
            refuse_tunnel(client_so, rq, "Can't connect to parent", "The request could not be sent.",
                          ERR_TRANSFER, 502);
        }
    } else {
        open = parent.use || connect_direct(client_so, server, rq, host, port);
        if (open) {
            set_non_blocking(client_so, "send_ssl");
            set_non_blocking(server.get(), "send_ssl");
            static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
            const int len = static_cast<int>(sizeof kEstablished - 1);
            open = answered || writet(client_so, kEstablished, len, kWriteTimeout) == len;
            rq->code = 200;
        }
    }
    if (open) moved = relay_tunnel_counted(client_so, server.get(), kIdleTimeoutMs, kWriteTimeout);

    const long long elapsed = now_ms() - start;
    server.reset();
    // The parent's answer reached the client through the relay: its
    // status is the tunnel's.
    if (through_parent && open) rq->code = parent_status(moved.head);
    if (rq->code == 0) rq->code = 502;
    set_rq_tag(rq, "TCP_TUNNEL");
    rq->received = clamp_int(moved.from_server);
    rq->sent = clamp_int(moved.from_server);
    rq->tunnel_up = moved.from_client;
    set_rq_text(rq->hierarchy, through_parent ? "PARENT" : "DIRECT");
    set_rq_text(rq->source, through_parent ? parent.host.c_str() : host);
    log_access(clamp_int(elapsed), rq, nullptr);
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
