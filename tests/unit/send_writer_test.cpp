// The writer set over real loopback TCP sockets: a send parked on a full
// socket goes on as the reader drains it and ends whole with every byte in
// order; one whose reader takes nothing is cut after its idle limit (and
// not before); one whose reader hangs up ends failed; many parked sends
// cost no thread each; a parked socket holds little that is not sent yet.
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/send_writer.h"
#include "util/monotonic.h"
#include "util/raii.h"

namespace {

using namespace std::chrono_literals;
using End = quib::ParkedWrite::End;

// A connected loopback pair with small buffers, so a little fills them.
struct Pair {
    quib::Fd server, client;
    Pair() {
        quib::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        client.reset(::socket(AF_INET, SOCK_STREAM, 0));
        const int small = 4096;
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (::connect(client.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        server.reset(::accept(listener.get(), nullptr, nullptr));
        ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Sends `body` from a position, as the engine's rest of a body does.
struct Body final : quib::ParkedWrite {
    int so;
    const std::string &body;
    size_t pos = 0;
    long limit_ms;
    std::atomic<int> *ended;
    std::atomic<int> *how;
    Body(int s, const std::string &b, long limit, std::atomic<int> *e, std::atomic<int> *h)
        : so(s), body(b), limit_ms(limit), ended(e), how(h) {}
    int socket() const override { return so; }
    long idle_limit_ms() const override { return limit_ms; }
    Step write_some() override {
        const ssize_t n = ::send(so, body.data() + pos, body.size() - pos, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Step::Blocked : Step::Failed;
        pos += static_cast<size_t>(n);
        return pos == body.size() ? Step::Done : Step::Moved;
    }
    void finish(End e) override {
        how->store(static_cast<int>(e));
        ended->fetch_add(1);
    }
};

// Writes until the socket takes no more, as the sender did before parking.
void fill(int so, const std::string &body, size_t &pos) {
    for (;;) {
        const ssize_t n = ::send(so, body.data() + pos, body.size() - pos, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        pos += static_cast<size_t>(n);
    }
}

template <typename P> bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

int threads_now() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(f);
    return n;
}

}  // namespace

TEST(SendWriter, ParkedSendEndsWholeWithEveryByteAsTheReaderDrains) {
    const std::string body = pattern(4 << 20);
    Pair p;
    ASSERT_TRUE(p.server.valid() && p.client.valid());
    std::atomic<int> ended{0}, how{-1};
    auto w = std::make_unique<Body>(p.server.get(), body, 10000, &ended, &how);
    fill(p.server.get(), body, w->pos);
    ASSERT_LT(w->pos, body.size());
    quib::park_write(std::move(w));
    std::string got;
    char buf[65536];
    while (got.size() < body.size()) {
        const ssize_t n = ::recv(p.client.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == body);
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
    EXPECT_EQ(how.load(), static_cast<int>(End::Whole));
    EXPECT_TRUE(eventually([] { return quib::parked_writes() == 0; }));
}

TEST(SendWriter, ReaderThatTakesNothingIsCutAfterItsLimitAndHangUpFails) {
    const std::string body = pattern(4 << 20);
    Pair quiet, gone;
    ASSERT_TRUE(quiet.server.valid() && gone.server.valid());
    std::atomic<int> quiet_ended{0}, quiet_how{-1}, gone_ended{0}, gone_how{-1};
    auto q = std::make_unique<Body>(quiet.server.get(), body, 300, &quiet_ended, &quiet_how);
    auto g = std::make_unique<Body>(gone.server.get(), body, 10000, &gone_ended, &gone_how);
    fill(quiet.server.get(), body, q->pos);
    fill(gone.server.get(), body, g->pos);
    const long long parked_at = quib::now_ms();
    quib::park_write(std::move(q));
    quib::park_write(std::move(g));
    gone.client.reset();  // unread bytes: the peer resets
    EXPECT_TRUE(eventually([&] { return gone_ended == 1; }));
    EXPECT_EQ(gone_how.load(), static_cast<int>(End::Failed));
    EXPECT_TRUE(eventually([&] { return quiet_ended == 1; }));
    EXPECT_GE(quib::now_ms() - parked_at, 300);
    EXPECT_EQ(quiet_how.load(), static_cast<int>(End::TimedOut));
}

TEST(SendWriter, ManyParkedSendsCostNoThreadEach) {
    const std::string body = pattern(1 << 20);
    constexpr int kSends = 200;
    std::vector<Pair> pairs(kSends);
    std::atomic<int> ended{0}, how{-1};
    const int before = threads_now();
    for (Pair &p : pairs) {
        ASSERT_TRUE(p.server.valid());
        auto w = std::make_unique<Body>(p.server.get(), body, 60000, &ended, &how);
        fill(p.server.get(), body, w->pos);
        quib::park_write(std::move(w));
    }
    EXPECT_EQ(quib::parked_writes(), static_cast<size_t>(kSends));
    EXPECT_LT(threads_now() - before, 8);  // the writers, started once
    for (Pair &p : pairs) p.client.reset();
    EXPECT_TRUE(eventually([&] { return ended == kSends; }));
    EXPECT_TRUE(eventually([] { return quib::parked_writes() == 0; }));
}

// A parked send's socket holds a bounded amount not yet sent, however much
// room the kernel gave it, and the bound is lifted at the end: the
// connection may carry a fast reader's next answers.
TEST(SendWriter, ParkedSocketHoldsLittleUnsentAndIsUnboundAfter) {
    const std::string body = pattern(24 << 20);
    quib::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    quib::Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;  // the slow reader's window
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    quib::Fd server(::accept(listener.get(), nullptr, nullptr));  // autotuned send room
    ASSERT_TRUE(server.valid());
    std::atomic<int> ended{0}, how{-1};
    auto w = std::make_unique<Body>(server.get(), body, 10000, &ended, &how);
    fill(server.get(), body, w->pos);
    const size_t before_park = w->pos;
    quib::park_write(std::move(w));
    int lowat = -1;
    socklen_t ol = sizeof lowat;
    ASSERT_EQ(::getsockopt(server.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &ol), 0);
    EXPECT_GT(lowat, 0);
    // Past what was queued before the park, the writer refills only up to
    // the bound (and one write over it).
    std::string got;
    char buf[65536];
    auto take = [&](size_t upto) {
        while (got.size() < upto) {
            const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(take(before_park + (1 << 20)));
    ASSERT_LT(before_park + (4 << 20), body.size());
    std::this_thread::sleep_for(100ms);  // the writer has had its turns
    int unsent = -1;
    ASSERT_EQ(::ioctl(server.get(), SIOCOUTQNSD, &unsent), 0);
    EXPECT_LT(unsent, lowat + (512 << 10)) << "unsent " << unsent << ", bound " << lowat;
    ASSERT_TRUE(take(body.size()));
    EXPECT_TRUE(got == body);
    ASSERT_TRUE(eventually([&] { return ended == 1; }));
    EXPECT_EQ(how.load(), static_cast<int>(End::Whole));
    ASSERT_EQ(::getsockopt(server.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &ol), 0);
    EXPECT_EQ(lowat, 0);
}
