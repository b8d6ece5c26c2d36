// File-backed areas over real memfds and loopback TCP: what sendfile
// delivers, what stays queued on a socket after the area is gone, and the
// descriptor budget.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/file_area.h"
#include "util/raii.h"

using quib::Fd;
using quib::FileArea;

namespace {

// A connected loopback TCP pair; the sending end is non-blocking, as the
// sessions' sockets are.
struct TcpPair {
    TcpPair() {
        Fd listener(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener.get(), 1) != 0 ||
            getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        receiver.reset(socket(AF_INET, SOCK_STREAM, 0));
        // Queues of a fixed size: autotuned ones shrink when the machine's
        // TCP memory runs short (other loads on it), and a test that needs
        // 200 KB queued would find a full socket.
        const int queue = 1 << 20;
        setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
        if (connect(receiver.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return;
        sender.reset(accept(listener.get(), nullptr, nullptr));
        setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
        fcntl(sender.get(), F_SETFL, fcntl(sender.get(), F_GETFL) | O_NONBLOCK);
    }
    // What the receiver has now (the sender found its socket full).
    std::string take_some() {
        char buf[65536];
        const ssize_t n = recv(receiver.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Everything the receiver gets until the sender's side is shut.
    std::string drain() {
        shutdown(sender.get(), SHUT_WR);
        std::string all;
        char buf[65536];
        for (ssize_t n; (n = recv(receiver.get(), buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
        return all;
    }
    Fd sender, receiver;
};

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 251);
    return s;
}

std::unique_ptr<FileArea> area_with(const std::string &bytes) {
    std::unique_ptr<FileArea> a = FileArea::create(bytes.size());
    if (a) std::memcpy(a->data(), bytes.data(), bytes.size());
    return a;
}

class FileAreaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        // The budget is read once, at the first area: a known limit of 256
        // descriptors gives 64 areas.
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &r);
    }
};

TEST_F(FileAreaTest, WholePagesWrittenOnceAndSentFromAnyOffset) {
    const std::string body = pattern(100 * 1024 + 1, 3);
    std::unique_ptr<FileArea> a = area_with(body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->length() % static_cast<size_t>(sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_GE(a->length(), body.size());
    EXPECT_TRUE(a->holds(a->data() + body.size() - 1));
    EXPECT_FALSE(a->holds(a->data() + a->length()));
    EXPECT_FALSE(a->holds(nullptr));

    TcpPair p;
    ASSERT_TRUE(p.sender.valid());
    // From an odd offset to the end, in pieces as a sender loop moves on.
    size_t at = 1234;
    std::string got;
    while (at < body.size()) {
        const ssize_t w = quib::send_from_area(p.sender.get(), *a, at, std::min<size_t>(30000, body.size() - at));
        ASSERT_GE(w, 0);
        if (w == 0) got += p.take_some();  // a full socket: the reader makes room
        at += static_cast<size_t>(w);
    }
    EXPECT_EQ(got + p.drain(), body.substr(1234));
    EXPECT_EQ(quib::send_from_area(p.sender.get(), *a, a->length(), 1), -1) << "past the area";
}

TEST_F(FileAreaTest, BytesQueuedOnASocketOutliveTheArea) {
    const std::string first = pattern(200 * 1024, 1);
    TcpPair p;
    ASSERT_TRUE(p.sender.valid());
    {
        std::unique_ptr<FileArea> a = area_with(first);
        ASSERT_TRUE(a);
        size_t at = 0;
        while (at < first.size()) {
            const ssize_t w = quib::send_from_area(p.sender.get(), *a, at, first.size() - at);
            ASSERT_GT(w, 0) << "the receive queue takes 200 KB";
            at += static_cast<size_t>(w);
        }
    }
    // New areas of other bytes, likely on the pages just given back.
    std::vector<std::unique_ptr<FileArea>> others;
    for (int i = 0; i < 8; ++i) others.push_back(area_with(pattern(first.size(), 100 + i)));
    EXPECT_EQ(p.drain(), first);
}

TEST_F(FileAreaTest, TheDescriptorBudgetIsAQuarterOfTheLimitAndComesBack) {
    ASSERT_EQ(FileArea::limit(), 64);
    const long before = FileArea::held();
    std::vector<std::unique_ptr<FileArea>> held;
    while (std::unique_ptr<FileArea> a = FileArea::create(4096)) held.push_back(std::move(a));
    EXPECT_EQ(static_cast<long>(held.size()) + before, 64);
    EXPECT_EQ(FileArea::held(), 64);
    held.pop_back();
    EXPECT_TRUE(FileArea::create(4096)) << "a freed area makes room for one more";
    held.clear();
    EXPECT_EQ(FileArea::held(), before);
    EXPECT_FALSE(FileArea::create(0));
    EXPECT_EQ(FileArea::held(), before);
}

TEST_F(FileAreaTest, SendingToAClosedPeerFails) {
    std::unique_ptr<FileArea> a = area_with(pattern(64 * 1024, 5));
    ASSERT_TRUE(a);
    TcpPair p;
    ASSERT_TRUE(p.sender.valid());
    p.receiver.reset();
    ssize_t w = 0;
    for (int i = 0; i < 100 && w >= 0; ++i) w = quib::send_from_area(p.sender.get(), *a, 0, 64 * 1024);
    EXPECT_EQ(w, -1);
}

}  // namespace
