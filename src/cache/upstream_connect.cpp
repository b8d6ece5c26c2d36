// Connections to the origin server, the parent proxy and the neighbour
// caches, with the local address each must come from.  The plain variants
// answer the client with the error page when they fail; the silent ones
// (used by revalidation) only log.
#include <poll.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <strings.h>

#include <cstring>
#include <string>

#include "acl/decisions.h"
#include "cache/c_boundary.h"
#include "cache/destination.h"
#include "cache/local_networks.h"
#include "cache/upstream.h"
#include "config/settings.h"
#include "util/clock.h"
#include "util/outgoing.h"
#include "http/refusal_page.h"
#include "cache/engine_deps.h"
#include "modules/hooks.h"
#include "quib/config.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "quib/session.h"
#include "util/inet_address.h"
#include "tls/client.h"
#include "util/raii.h"
#include "config/current.h"
#include "util/atomic_field.h"

namespace quib {
namespace {

// Turns a host name or a ready socket address into a connected TCP socket that the caller owns, or
// -1. The origin and parent paths resolve a name first, the neighbour path starts from an address,
// and they meet in connect_address, which creates the socket, binds it through bind_server_so and
// connects. The parent path switches to the origin path for direct or local requests, and the
// origin path first lets redirector modules supply a socket of their own. A Reporter travels
// along, so the shared steps need not know which variant called them.
constexpr int kConnectLog = LOG_DBG | LOG_HTTP;

// How a failure is reported: a page for the client, or only the debug log.
struct Reporter {
    // 0 or less means there is no client to answer; the status is still recorded in the request.
    int client_so;
    request *rq;
    bool silent;
    const char *who;

    // An upstream that cannot be named or reached is the gateway's failure
    // (502), not the client's; only a local failure is the proxy's own (500).
    // The status also goes to the access log.
    void fail(const char *reason, const char *detail, int code) const {
        // The log line is written in both modes; a silent failure leaves rq->code as it was, so a
        // failed background attempt does not change the request's status.
        my_xlog(silent ? kConnectLog : LOG_DBG, "%s(): %s %s\n", who, reason, detail ? detail : "");
        const int status = code == ERR_INTERNAL ? 500 : 502;
        if (rq && !silent) rq->code = status;
        if (!silent && client_so > 0) say_error_page(client_so, reason, detail, code, status, rq);
    }
};

std::string dotted(const sockaddr_in &sa) {
    // Preset so that the result is still a readable string if inet_ntop fails and writes nothing.
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return text;
}

// Takes sa by value, so forcing the family and port does not alter the caller's address. Port 0
// fixes only the address and leaves the kernel to pick a free port.
int bind_to(int so, sockaddr_in sa) {
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    return bind(so, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

// The address is stored as it comes, already in network order; converting it again would reverse
// its bytes on little-endian machines.
sockaddr_in address_of(uint32_t addr_net_order) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_net_order;
    return sa;
}

// A connected socket to ss (either family) at port, bound like every
// outgoing connection; -1 after reporting the failure with refused.
int connect_address(const Reporter &report, sockaddr_storage &ss, int port, const char *refused) {
    // Fd owns the socket until release() at the end, so the early returns below do not leak it.
    Fd so(socket(ss.ss_family, SOCK_STREAM, 0));
    if (!so.valid()) {
        report.fail("Can't create socket", std::strerror(errno), ERR_INTERNAL);
        return -1;
    }
    // Must come before connect, which would otherwise fix the local address itself. The result is
    // ignored on purpose: after a failed bind the connection goes out from the address the kernel
    // chooses.
    bind_server_so(so.get(), report.rq);
    socklen_t len = sizeof(sockaddr_in);
    if (ss.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(ss).sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        // Any family other than AF_INET6 is handled as IPv4, with the matching address length.
        reinterpret_cast<sockaddr_in &>(ss).sin_port = htons(static_cast<uint16_t>(port));
    }
    int rc;
    do rc = connect(so.get(), reinterpret_cast<const sockaddr *>(&ss), len);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        report.fail(refused, std::strerror(errno), ERR_TRANSFER);
        return -1;
    }
    return so.release();
}

// TLS over the connected socket so to host:port; -1 after reporting.  A
// failed verification is the upstream's fault (502) and never falls back
// to clear text.
int secure(const Reporter &report, int so, const char *host, int port) {
    if (so < 0) return so;
    std::string why;
    const int plain = tls::connect_tls(Fd(so), host ? host : "", port, why);
    if (plain < 0) report.fail("TLS connection to the server failed.", why.c_str(), ERR_TRANSFER);
    return plain;
}

bool is_https(const url *u) { return u->proto && strcasecmp(u->proto, "https") == 0; }

// The client reset the connection or closed both ways.  A client that only
// ended its sending side may still wait for the answer.
bool client_gone(int client_so) {
    if (client_so < 0) return false;
    pollfd p{client_so, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

int origin_connect(int client_so, url *u, request *rq, bool silent, const char *who) {
    const Reporter report{client_so, rq, silent, who};
    if (!u || !rq) return -1;
    int module_so = -1, flags = 0;
    const int stopped = call_redir_connect_chain(&module_so, rq, &flags);
    if (module_so != -1) return module_so;
    if (stopped || (flags & (MODFLAG_STOP | MODFLAG_ANSWERED))) {
        report.fail("Can't connect to host.", "", ERR_TRANSFER);
        return -1;
    }
    sockaddr_storage ss{};
    if (client_gone(client_so)) {
        // Nobody to answer: a lookup (maybe of a dead name) would be for nothing.
        my_xlog(LOG_DBG | LOG_HTTP, "%s(): Client gone before the name lookup.\n", who);
        return -1;
    }
    if (!destination_address(rq, u->host, &ss)) {
        report.fail("Can't translate name to address", u->host ? u->host : "", ERR_RESOLVE);
        return -1;
    }
    const int so = connect_address(report, ss, u->port, "Can't connect to host.");
    return is_https(u) ? secure(report, so, u->host, u->port) : so;
}

// Whether the request's destination is local and so never goes through
// the parent.
bool local_destination(request *rq) {
    bool check_networks;
    {
        // The lock covers the domain check and the look at the setting, and is released before
        // in_local_networks is called.
        ReadGuard config(config_lock);
        if (rq->url.host && is_local_dom(rq->url.host)) return true;
        check_networks = quib::cfg().local_networks != nullptr;
    }
    if (!check_networks) return false;
    return in_local_networks(rq->url.host);
}

int parent_connect_as(int client_so, const char *host, int port, request *rq, bool silent,
                      const char *who) {
    if (!rq) return -1;
    if (rq->flags & RQ_GO_DIRECT) return origin_connect(client_so, &rq->url, rq, silent, who);
    if (local_destination(rq)) {
        rq->flags |= RQ_GO_DIRECT;
        return origin_connect(client_so, &rq->url, rq, silent, who);
    }
    const Reporter report{client_so, rq, silent, who};
    sockaddr_storage ss{};
    if (!host || str_to_ss(host, &ss) != 0) {
        report.fail("Can't translate parent name to address", host ? host : "", ERR_RESOLVE);
        return -1;
    }
    const int so = connect_address(report, ss, port, "Can't connect to parent");
    bool tls;
    tls = quib::cfg().parent_tls != 0;
    return tls ? secure(report, so, host, port) : so;
}

// A neighbour that cannot be reached is left alone until it is tried again.
void mark_peer_down(const sockaddr_storage &addr) {
    ReadGuard config(config_lock);
    for (peer *p = peers; p; p = p->next) {
        if (!same_host(quib::icp::address_of(*p), addr)) continue;
        if (port_of(addr) != p->http_port) continue;
        const int was = std::atomic_ref<int>(p->state).fetch_or(PEER_DOWN, std::memory_order_acq_rel);
        if (!(was & PEER_DOWN)) quib::store_release(p->down_since, quib::clock_now());
        return;
    }
}

// The name of the neighbour at addr when it is reached over TLS (its
// certificate is verified for that name), else "".
std::string tls_peer_name(const sockaddr_storage &addr) {
    ReadGuard config(config_lock);
    for (peer *p = peers; p; p = p->next) {
        if (!same_host(quib::icp::address_of(*p), addr) || port_of(addr) != p->http_port || !p->name) continue;
        for (const std::string &name : quib::cfg().tls_peers)
            if (name == p->name) return name;
        return "";
    }
    return "";
}

int peer_connect_as(int client_so, sockaddr_storage *peer_sa, request *rq, bool silent,
                    const char *who) {
    if (!peer_sa) return -1;
    const std::string address = host_text(*peer_sa);
    my_xlog(LOG_DBG, "%s(): Connecting to peer: %s...\n", who, address.c_str());
    const Reporter report{client_so, rq, silent, who};
    sockaddr_storage target = *peer_sa;
    int so = connect_address(report, target, port_of(*peer_sa), "Can't connect to parent");
    const std::string tls_name = so >= 0 ? tls_peer_name(*peer_sa) : "";
    if (!tls_name.empty()) so = secure(report, so, tls_name.c_str(), port_of(*peer_sa));
    if (so < 0) mark_peer_down(*peer_sa);
    return so;
}

}  // namespace
}  // namespace quib

namespace quib {
namespace {

// An IPv6 socket binds to the IPv6 connect_from address, when there is one.
int bind_for6(int so) {
    sockaddr_in6 from{};
    {
        ReadGuard config(config_lock);
        from = quib::connect_from.sa6;
    }
    if (from.sin6_family != AF_INET6) return 0;
    from.sin6_port = 0;
    const int rc = bind(so, reinterpret_cast<sockaddr *>(&from), sizeof from);
    if (rc != 0) my_xlog(LOG_SEVERE, "bind_server_so(): Can't bind: %m\n");
    return rc;
}

int bind_for(int so, request *rq) {
    int domain = AF_INET;
    socklen_t len = sizeof domain;
    if (getsockopt(so, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) return bind_for6(so);
    if (!rq) return 0;
    if (rq->flags & (RQ_SERVED_DIRECT | RQ_GO_DIRECT)) {
        uint32_t acl_addr;
        {
            ReadGuard config(config_lock);
            acl_addr = get_bind_acl_addr(rq);
        }
        if (acl_addr) {
            const int rc = bind_to(so, address_of(acl_addr));
            if (rc != 0) {
                const std::string from = dotted(rq->conn_from_sa);
                my_xlog(LOG_SEVERE, "bind_server_so(): Can't bind by bind_acl to %s: %m\n",
                        from.c_str());
            }
            return rc;
        }
        if (rq->conn_from_sa.sin_addr.s_addr == 0) return 0;
        const int rc = bind_to(so, rq->conn_from_sa);
        if (rc != 0) {
            const std::string from = dotted(rq->conn_from_sa);
            my_xlog(LOG_SEVERE, "bind_server_so(): Can't bind by group connect_from to %s: %m\n",
                    from.c_str());
        }
        return rc;
    }
    sockaddr_in global{};
    {
        ReadGuard config(config_lock);
        if (!quib::connect_from.enabled) return 0;
        global = quib::connect_from.sa;
    }
    const int rc = bind_to(so, global);
    if (rc != 0) my_xlog(LOG_SEVERE, "bind_server_so(): Can't bind: %m\n");
    return rc;
}

}  // namespace
}  // namespace quib

// Returns 0 also when no local address applies and the socket was left unbound.
extern "C" int bind_server_so(int so, request *rq) {
    return quib::guarded_entry("bind_server_so", -1, [&] { return quib::bind_for(so, rq); });
}

// A null u or rq gives -1 without an error page, even in this variant.
extern "C" int server_connect(int client_so, url *u, request *rq) {
    return quib::guarded_entry("server_connect", -1, [&] {
        return quib::origin_connect(client_so, u, rq, false, "server_connect");
    });
}

extern "C" int server_connect_silent(int client_so, url *u, request *rq) {
    return quib::guarded_entry("server_connect_silent", -1, [&] {
        return quib::origin_connect(client_so, u, rq, true, "server_connect_silent");
    });
}

// host and port go unused when the request is marked direct or its destination is local; the
// socket then leads to the origin.
extern "C" int parent_connect(int client_so, const char *host, int port, request *rq) {
    return quib::guarded_entry("parent_connect", -1, [&] {
        return quib::parent_connect_as(client_so, host, port, rq, false, "parent_connect");
    });
}

extern "C" int parent_connect_silent(int client_so, const char *host, int port, request *rq) {
    return quib::guarded_entry("parent_connect_silent", -1, [&] {
        return quib::parent_connect_as(client_so, host, port, rq, true, "parent_connect_silent");
    });
}

// No module hook or local destination check runs on this path. rq may be null: an IPv4 socket then
// stays unbound and no status is recorded.
extern "C" int peer_connect(int client_so, struct sockaddr_storage *peer, request *rq) {
    return quib::guarded_entry("peer_connect", -1, [&] {
        return quib::peer_connect_as(client_so, peer, rq, false, "peer_connect");
    });
}

// Silence concerns only the reporting: a failure here still marks the neighbour as down.
extern "C" int peer_connect_silent(int client_so, struct sockaddr_storage *peer, request *rq) {
    return quib::guarded_entry("peer_connect_silent", -1, [&] {
        return quib::peer_connect_as(client_so, peer, rq, true, "peer_connect_silent");
    });
}
