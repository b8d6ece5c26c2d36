// The connect functions against real loopback sockets: origin, parent with
// the local-destination bypass, and a neighbour marked down when it cannot
// be reached.
#define GTEST_HAS_POSIX_RE 0   // the settings headers carry the PCRE2 regex_t
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "util/inet_address.h"
#include "config/acl_types.h"
#include "cache/upstream.h"
#include "config/configuration.h"
#include "quib/config.h"
#include "util/raii.h"

namespace {

// A listening socket on 127.0.0.1 and a port nobody listens on.
struct Loopback {
    quib::Fd listener;
    uint16_t port = 0;
    uint16_t closed_port = 0;
    Loopback() {
        listener.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sa = address(0);
        EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(listener.get(), 4), 0);
        port = bound_port(listener.get());
        quib::Fd spare(socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(bind(spare.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        closed_port = bound_port(spare.get());  // closed again when spare goes
    }
    static sockaddr_in address(uint16_t p) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(p);
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        return sa;
    }
    static uint16_t bound_port(int so) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(so, reinterpret_cast<sockaddr *>(&sa), &len);
        return ntohs(sa.sin_port);
    }
};

uint16_t remote_port(int so) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getpeername(so, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

struct Request {
    request rq{};
    char host[16] = "127.0.0.1";
    explicit Request(uint16_t port) {
        rq.url.host = host;
        rq.url.port = port;
    }
};

TEST(UpstreamConnect, OriginConnectsOrFails) {
    Loopback lo;
    Request r(lo.port);
    quib::Fd so(server_connect_silent(-1, &r.rq.url, &r.rq));
    ASSERT_TRUE(so.valid());
    EXPECT_EQ(remote_port(so.get()), lo.port);
    r.rq.url.port = lo.closed_port;
    EXPECT_EQ(server_connect_silent(-1, &r.rq.url, &r.rq), -1);
}

TEST(UpstreamConnect, LocalDomainBypassesParent) {
    Loopback lo;
    Request r(lo.port);
    // The parent does not listen: only a bypass can connect.
    EXPECT_EQ(parent_connect_silent(-1, "127.0.0.1", lo.closed_port, &r.rq), -1);
    EXPECT_FALSE(r.rq.flags & RQ_GO_DIRECT);

    char local[] = "127.0.0.1";
    domain_list entry{local, static_cast<int>(std::strlen(local)), nullptr};
    quib::building().local_domains = &entry;
    quib::Fd so(parent_connect_silent(-1, "127.0.0.1", lo.closed_port, &r.rq));
    quib::building().local_domains = nullptr;
    ASSERT_TRUE(so.valid());
    EXPECT_EQ(remote_port(so.get()), lo.port);
    EXPECT_TRUE(r.rq.flags & RQ_GO_DIRECT);
}

TEST(UpstreamConnect, UnreachableNeighbourIsMarkedDown) {
    Loopback lo;
    peer p{};
    p.http_port = lo.closed_port;
    p.icp_addr = Loopback::address(3130);
    p.icp_ss = quib::widen(p.icp_addr);
    peers = &p;
    global_sec_timer = 1234567;
    Request r(80);
    sockaddr_storage target = quib::widen(Loopback::address(lo.closed_port));
    EXPECT_EQ(peer_connect_silent(-1, &target, &r.rq), -1);
    EXPECT_TRUE(p.state & PEER_DOWN);
    EXPECT_EQ(p.down_since, 1234567);
    // Already down: the time it went down is kept.
    global_sec_timer = 1234999;
    EXPECT_EQ(peer_connect_silent(-1, &target, &r.rq), -1);
    EXPECT_EQ(p.down_since, 1234567);

    sockaddr_storage alive = quib::widen(Loopback::address(lo.port));
    quib::Fd so(peer_connect_silent(-1, &alive, &r.rq));
    EXPECT_TRUE(so.valid());
    peers = nullptr;
}

}  // namespace
