// The CONNECT relay over socket pairs: both directions, the byte counts of
// each side, the end on a close from either side and on idleness.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "http/connect_tunnel.h"
#include "util/raii.h"

namespace {

// client_end <-> [relay_client  relay  relay_server] <-> server_end
struct Tunnel {
    quib::Fd client_end, relay_client, relay_server, server_end;
    std::future<quib::TunnelBytes> relayed;

    explicit Tunnel(int idle_ms = 5000) {
        int a[2], b[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
        client_end.reset(a[0]);
        relay_client.reset(a[1]);
        relay_server.reset(b[0]);
        server_end.reset(b[1]);
        relayed = std::async(std::launch::async, [this, idle_ms] {
            return quib::relay_tunnel_counted(relay_client.get(), relay_server.get(), idle_ms, 5);
        });
    }
};

void send_all(int so, const std::string &text) {
    ASSERT_EQ(write(so, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string receive(int so, size_t want) {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
        const ssize_t n = read(so, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(ConnectTunnel, RelaysBothWaysAndCountsEachWay) {
    Tunnel t;
    send_all(t.client_end.get(), "hello server");
    EXPECT_EQ(receive(t.server_end.get(), 12), "hello server");
    // More than one receive's worth from the server.
    const std::string big(5000, 'x');
    send_all(t.server_end.get(), big);
    EXPECT_EQ(receive(t.client_end.get(), big.size()), big);
    send_all(t.server_end.get(), "bye");
    EXPECT_EQ(receive(t.client_end.get(), 3), "bye");
    t.server_end.reset();
    const quib::TunnelBytes moved = t.relayed.get();
    EXPECT_EQ(moved.from_server, 5003);
    EXPECT_EQ(moved.from_client, 12);
    // The first bytes from the server are kept (a parent's status line).
    EXPECT_EQ(moved.head, std::string(quib::TunnelBytes::kHead, 'x'));
}

TEST(ConnectTunnel, ServerDataBeforeItsCloseStillArrives) {
    Tunnel t;
    send_all(t.server_end.get(), "last words");
    t.server_end.reset();
    EXPECT_EQ(receive(t.client_end.get(), 10), "last words");
    EXPECT_EQ(t.relayed.get().from_server, 10);
}

TEST(ConnectTunnel, ClientCloseEndsTunnel) {
    Tunnel t;
    send_all(t.client_end.get(), "ping");
    EXPECT_EQ(receive(t.server_end.get(), 4), "ping");
    t.client_end.reset();
    EXPECT_EQ(t.relayed.get().from_server, 0);
    // The relay does not close the server side itself; its owner does.
    char c;
    EXPECT_EQ(recv(t.server_end.get(), &c, 1, MSG_DONTWAIT), -1);
}

TEST(ConnectTunnel, IdleTunnelEnds) {
    Tunnel t(50);
    EXPECT_EQ(t.relayed.get().from_server, 0);
}

}  // namespace
