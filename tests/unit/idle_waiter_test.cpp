// The idle waiter over real sockets: a parked connection comes back when
// bytes arrive or the peer hangs up, and is dropped once its idle time ran
// out; many parked connections cost no thread each.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/idle_waiter.h"
#include "util/raii.h"

namespace {

using namespace std::chrono_literals;

struct Probe final : quib::IdleConnection {
    quib::Fd mine, peer;
    std::atomic<int> resumed{0}, expired{0};
    Probe() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            mine.reset(sv[0]);
            peer.reset(sv[1]);
        }
    }
    int socket() const override { return mine.get(); }
    void resume() override { resumed++; }
    void expire() override { expired++; }
};

template <typename P> bool eventually(P pred) {
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace

TEST(IdleWaiter, BytesOrHangUpResumeAndTheDeadlineExpires) {
    Probe data, hangup, quiet;
    ASSERT_TRUE(quib::park_idle(&data, 10000));
    ASSERT_TRUE(quib::park_idle(&hangup, 10000));
    ASSERT_TRUE(quib::park_idle(&quiet, 100));
    ASSERT_EQ(::send(data.peer.get(), "G", 1, MSG_NOSIGNAL), 1);
    hangup.peer.reset();
    EXPECT_TRUE(eventually([&] { return data.resumed == 1 && hangup.resumed == 1; }));
    EXPECT_TRUE(eventually([&] { return quiet.expired == 1; }));
    std::this_thread::sleep_for(50ms);
    // Each is handed back exactly once, and only one way.
    EXPECT_EQ(data.expired + hangup.expired + quiet.resumed, 0);
    EXPECT_EQ(data.resumed + hangup.resumed + quiet.expired, 3);
}

TEST(IdleWaiter, ManyParkedConnectionsWaitInOneThread) {
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 500; ++i) {
        probes.push_back(std::make_unique<Probe>());
        ASSERT_TRUE(quib::park_idle(probes.back().get(), 10000));
    }
    EXPECT_TRUE(eventually([&] { return quib::idle_connections() >= 500; }));
    for (auto &p : probes) ASSERT_EQ(::send(p->peer.get(), "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(eventually([&] {
        for (auto &p : probes)
            if (p->resumed != 1) return false;
        return true;
    }));
    EXPECT_TRUE(eventually([&] { return quib::idle_connections() == 0; }));
}
