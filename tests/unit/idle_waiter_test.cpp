// The set of idle connections over real sockets: a parked connection comes
// back when bytes arrive or the peer hangs up, and is dropped once its idle
// time ran out; many parked connections cost no thread each; session
// threads that take ready connections themselves never get one twice, and
// when they are all busy the pool gets what is ready.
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
    std::atomic<int> resumed{0}, expired{0}, taken{0};
    enum : int { kNobody, kTaker, kPool };
    std::atomic<int> holder{kNobody};  // who it was handed back to, until parked again
    std::atomic<int> twice{0};         // handed back while already handed back
    Probe() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            mine.reset(sv[0]);
            peer.reset(sv[1]);
        }
    }
    // Out of the set before the sockets close: the peer's hang-up would
    // hand a parked probe back while it is being destroyed.
    ~Probe() override { quib::leave_idle_set(this); }
    int socket() const override { return mine.get(); }
    void resume() override {
        handed(kPool);
        resumed++;
    }
    void expire() override {
        handed(kPool);
        expired++;
    }
    void handed(int to) {
        int nobody = kNobody;
        if (!holder.compare_exchange_strong(nobody, to)) twice++;
    }
    // Reads the byte that made it ready and parks it again.
    bool serve_and_park(long idle_ms = 10000) {
        char c;
        while (::recv(mine.get(), &c, 1, MSG_DONTWAIT) == 1) {
        }
        holder = kNobody;
        return quib::park_idle(this, idle_ms);
    }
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

TEST(IdleWaiter, ATakerGetsTheReadyConnectionOrNothingInTime) {
    Probe ready, quiet;
    ASSERT_TRUE(quib::park_idle(&quiet, 10000));
    quib::ReadyTaker taker;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(taker.take(30), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 25ms);

    ASSERT_TRUE(quib::park_idle(&ready, 10000));
    ASSERT_EQ(::send(ready.peer.get(), "G", 1, MSG_NOSIGNAL), 1);
    quib::IdleConnection *got = taker.take(1000);
    if (!got) {  // the waiter may have been first while the taker was out
        EXPECT_TRUE(eventually([&] { return ready.resumed == 1; }));
    } else {
        EXPECT_EQ(got, &ready);
        EXPECT_EQ(ready.resumed, 0);
    }
    EXPECT_EQ(quiet.resumed + quiet.expired, 0);
    quiet.peer.reset();
    EXPECT_TRUE(eventually([&] { return quiet.resumed == 1 || taker.take(10) == &quiet; }));
}

TEST(IdleWaiter, OnlySoManyThreadsTakeAtOnce) {
    quib::set_ready_takers(1);
    quib::ReadyTaker first, second;
    std::thread waiting([&] { EXPECT_EQ(first.take(300), nullptr); });
    std::this_thread::sleep_for(50ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(second.take(1000), nullptr);  // refused at once, not after its wait
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    waiting.join();
    quib::set_ready_takers(4);
}

// Takers on several threads and the waiter race for connections that are
// made ready again and again: each readiness hands a connection back once.
TEST(IdleWaiter, RacingTakersAndTheWaiterHandEachReadinessBackOnce) {
    quib::set_ready_takers(4);
    constexpr int kProbes = 64, kRounds = 40;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < kProbes; ++i) {
        probes.push_back(std::make_unique<Probe>());
        ASSERT_TRUE(quib::park_idle(probes.back().get(), 10000));
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t)
        takers.emplace_back([&] {
            quib::ReadyTaker taker;
            while (!done) {
                auto *p = static_cast<Probe *>(taker.take(5));
                if (!p) continue;
                p->handed(Probe::kTaker);
                p->taken++;
                p->serve_and_park();
            }
        });
    for (int round = 0; round < kRounds; ++round) {
        for (auto &p : probes) ASSERT_EQ(::send(p->peer.get(), "x", 1, MSG_NOSIGNAL), 1);
        // The pool's share (resume) is parked again here, as a session would.
        ASSERT_TRUE(eventually([&] {
            int back = 0;
            for (auto &p : probes) {
                if (p->holder == Probe::kPool) p->serve_and_park();
                back += p->taken + p->resumed;
            }
            return back >= (round + 1) * kProbes;
        }));
    }
    done = true;
    for (auto &t : takers) t.join();
    int total = 0;
    for (auto &p : probes) {
        EXPECT_EQ(p->twice, 0);
        EXPECT_EQ(p->expired, 0);
        total += p->taken + p->resumed;
    }
    // A byte sent before its probe was parked again may be served together
    // with the next one, never one readiness twice.
    EXPECT_LE(total, kRounds * kProbes);
    EXPECT_GE(total, kRounds * kProbes / 2);
}

// With every taker busy in a slow request, a ready connection goes to the
// pool within milliseconds instead of waiting for a taker to come back.
TEST(IdleWaiter, ReadyConnectionsGoToThePoolWhileEveryTakerIsBusy) {
    quib::set_ready_takers(1);
    bool exercised = false;
    // The taker waits first; should the waiter still be first to the event
    // (it watches the set until its next look), the round is played again.
    for (int attempt = 0; attempt < 10 && !exercised; ++attempt) {
        Probe slow, other;
        ASSERT_TRUE(quib::park_idle(&slow, 10000));
        std::atomic<bool> busy{false}, release{false};
        std::thread taker_thread([&] {
            quib::ReadyTaker taker;
            if (taker.take(500) == &slow) busy = true;
            while (busy && !release) std::this_thread::sleep_for(1ms);  // the slow request
        });
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(::send(slow.peer.get(), "x", 1, MSG_NOSIGNAL), 1);
        ASSERT_TRUE(eventually([&] { return busy || slow.resumed == 1; }));
        if (busy) {
            exercised = true;
            ASSERT_TRUE(quib::park_idle(&other, 10000));
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(::send(other.peer.get(), "x", 1, MSG_NOSIGNAL), 1);
            EXPECT_TRUE(eventually([&] { return other.resumed == 1; }));
            EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
        }
        release = true;
        taker_thread.join();
    }
    EXPECT_TRUE(exercised);
    quib::set_ready_takers(4);
}

// Out of descriptors, the server closes parked connections: those nearest
// their deadline go first, whatever order they were parked in.
TEST(IdleWaiter, SheddingTakesThoseNearestTheirDeadlineFirst) {
    Probe latest, soon, later;
    ASSERT_TRUE(quib::park_idle(&latest, 60000));
    ASSERT_TRUE(quib::park_idle(&soon, 20000));
    ASSERT_TRUE(quib::park_idle(&later, 40000));
    EXPECT_EQ(quib::shed_idle_connections(2), 2u);
    EXPECT_EQ(soon.expired, 1);
    EXPECT_EQ(later.expired, 1);
    EXPECT_EQ(latest.expired, 0);
    // The one left is still parked and comes back with its bytes.
    ASSERT_EQ(::send(latest.peer.get(), "G", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(eventually([&] { return latest.resumed == 1; }));
    EXPECT_EQ(quib::shed_idle_connections(5), 0u);
    EXPECT_EQ(soon.twice + later.twice + latest.twice, 0);
}
