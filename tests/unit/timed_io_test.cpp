// Timed socket reads and writes over real socketpairs and loopback TCP, and
// the recoding writer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "debug_log_capture.h"
#include "quib/log.h"
#include "quib/util.h"
#include "util/raii.h"

using quib::Fd;
using quib_test::DebugLogCapture;
using Clock = std::chrono::steady_clock;

namespace {

// Two connected stream sockets, closed with the object. If none can be made, both ends stay
// invalid and the calls on them fail.
struct SocketPair {
    SocketPair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            a.reset(sv[0]);
            b.reset(sv[1]);
        }
    }
    Fd a, b;
};

double seconds_since(Clock::time_point t0)
{
    // The steady clock is not moved by changes of the system time, so the measured bounds hold.
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads everything from `so` until end of stream.
std::string drain(int so)
{
    std::string all;
    char buf[65536];
    for (;;) {
        ssize_t n = read(so, buf, sizeof buf);
        // The end comes only when the other side is closed, so callers reset the writing end
        // first; otherwise this read would wait for ever.
        if (n <= 0) return all;
        all.append(buf, static_cast<size_t>(n));
    }
}

TEST(Readt, ArgumentChecks)
{
    SocketPair p;
    char buf[8];
    // A bad descriptor or a length of 0 or less gives 0, the same answer as a closed peer.
    EXPECT_EQ(readt(-1, buf, sizeof buf, 1), 0);
    EXPECT_EQ(readt(p.a.get(), buf, 0, 1), 0);
    EXPECT_EQ(readt(p.a.get(), buf, -5, 1), 0);
}

TEST(Readt, SilenceTimesOutWithMinusTwo)
{
    SocketPair p;
    char buf[8];
    auto t0 = Clock::now();
    // -2 is kept for silence, so that callers can tell it from the 0 of a closed connection.
    EXPECT_EQ(readt(p.a.get(), buf, sizeof buf, 1), -2);
    double took = seconds_since(t0);
    // The lower bound leaves some room for coarse timers, the upper one for a busy machine.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
    // A time-out of 0 (or less) only looks.
    t0 = Clock::now();
    EXPECT_EQ(readt(p.a.get(), buf, sizeof buf, 0), -2);
    EXPECT_EQ(readt(p.a.get(), buf, sizeof buf, -3), -2);
    EXPECT_LT(seconds_since(t0), 0.5);
}

TEST(Readt, ReadsOnceAtMostLen)
{
    SocketPair p;
    ASSERT_EQ(write(p.b.get(), "hello world", 11), 11);
    char buf[5];
    EXPECT_EQ(readt(p.a.get(), buf, sizeof buf, 1), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    char rest[64];
    // Six bytes are waiting and 64 would fit: the call returns what one read gives and does not
    // wait to fill the buffer.
    EXPECT_EQ(readt(p.a.get(), rest, sizeof rest, 1), 6);
    EXPECT_EQ(std::string(rest, 6), " world");
}

TEST(Readt, ClosedPeerGivesZeroAndIsLogged)
{
    // The line looked for is written at the extra levels given here, which have to be on before
    // the read.
    DebugLogCapture log(DEFAULT_VERBOSITY | LOG_INFO | LOG_DBG);
    SocketPair p;
    p.b.reset();
    char buf[16];
    EXPECT_EQ(readt(p.a.get(), buf, sizeof buf, 1), 0);
    EXPECT_NE(log.text().find("readt(): got: 0, tmo: 1, to_read: 16\n"), std::string::npos);
}

TEST(Readt, LoopbackTcp)
{
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the kernel picks a free one; getsockname() below puts it into addr
    // for the connect.
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);

    Fd client(socket(AF_INET, SOCK_STREAM, 0));
    // The connection completes in the backlog of the listener, so connect and accept can follow
    // each other in one thread.
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    Fd server(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server.valid());

    std::string payload(300000, 'p');
    // The pattern repeats every 26 bytes, which does not divide the 8192 of the read buffer, so
    // lost or swapped pieces would show.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    // The payload may be larger than the socket buffers, so it is sent from a thread of its own
    // while this one reads.
    std::thread sender([&] {
        EXPECT_EQ(writet(client.get(), payload.data(), static_cast<int>(payload.size()), 5),
                  static_cast<int>(payload.size()));
        // Ends the stream in this direction only; the reading loop gets its 0 from it while the
        // client socket stays open.
        shutdown(client.get(), SHUT_WR);
    });
    std::string got;
    char buf[8192];
    for (;;) {
        int n = readt(server.get(), buf, sizeof buf, 5);
        ASSERT_NE(n, -2);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    sender.join();
    EXPECT_EQ(got, payload);
}

TEST(Writet, ArgumentChecks)
{
    SocketPair p;
    EXPECT_EQ(writet(-1, "x", 1, 1), -1);
    EXPECT_EQ(writet(p.a.get(), "x", 0, 1), 0);
    EXPECT_EQ(writet(p.a.get(), "x", -1, 1), 0);
    EXPECT_EQ(writet(p.a.get(), "x", 1, -1), -1);          // already past the deadline
    p.a.reset();
    // Nothing was sent by any of the calls above.
    EXPECT_EQ(drain(p.b.get()), "");
    // The string form answers a bad descriptor with 0, where writet() gives -1.
    EXPECT_EQ(writet_str(-1, "x"), 0);
}

TEST(Writet, SendsEverythingToASlowReader)
{
    SocketPair p;
    // One megabyte does not fit into the socket buffers at once, so the write has to go on after
    // partial sends and still report the full length.
    std::string payload(1 << 20, 'w');
    std::string got;
    std::thread reader([&] { got = drain(p.b.get()); });
    EXPECT_EQ(writet(p.a.get(), payload.data(), static_cast<int>(payload.size()), 10),
              static_cast<int>(payload.size()));
    EXPECT_EQ(writet_str(p.a.get(), "end\n"), 4);
    // The reader ends only at end of stream, so the socket is closed before the join; after the
    // join got can be read without a lock.
    p.a.reset();
    reader.join();
    EXPECT_EQ(got, payload + "end\n");
}

TEST(Writet, ReaderThatNeverReadsTimesOut)
{
    SocketPair p;
    // With a small send buffer and nobody reading, the socket soon takes no more. The result is
    // then -1, although part of the payload has gone out.
    int small = 4096;
    setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string payload(4 << 20, 's');
    auto t0 = Clock::now();
    EXPECT_EQ(writet(p.a.get(), payload.data(), static_cast<int>(payload.size()), 1), -1);
    double took = seconds_since(t0);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
}

TEST(Writet, DeadlineCountsOnTheServerClock)
{
    SocketPair p;
    int small = 4096;
    setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::atomic<bool> stop{false};
    // A trickling reader keeps the write progressing...
    std::thread reader([&] {
        char buf[2048];
        while (!stop) {
            // The short wait lets the thread look at stop again even when nothing arrives. At most
            // 2048 bytes go every 5 ms, so 8 MB would take some 20 seconds and the write cannot
            // finish first.
            if (wait_readable(p.b.get(), 20) && read(p.b.get(), buf, sizeof buf) <= 0) return;
            my_msleep(5);
        }
    });
    // ...while the server clock runs ten times faster than real time.
    std::thread ticker([&] {
        while (!stop) {
            my_msleep(100);
            // The server clock is a plain variable that other threads read, so it is raised by an
            // atomic step.
            std::atomic_ref<time_t>(global_sec_timer).fetch_add(1);
        }
    });
    std::string payload(8 << 20, 'd');
    auto t0 = Clock::now();
    // Two seconds of the server clock pass in two or three steps of 100 ms. The write must give up
    // by then, well under the 1.5 seconds allowed, even though data is still flowing.
    EXPECT_EQ(writet(p.a.get(), payload.data(), static_cast<int>(payload.size()), 2), -1);
    EXPECT_LT(seconds_since(t0), 1.5);
    // Both threads use the socket or the flag, so they are ended and joined before these go out of
    // scope.
    stop = true;
    ticker.join();
    reader.join();
}

TEST(Writet, ClosedPeerFailsWithoutSignal)
{
    SocketPair p;
    p.b.reset();
    // Would raise SIGPIPE (and end the test binary) without MSG_NOSIGNAL.
    EXPECT_EQ(writet(p.a.get(), "data", 4, 1), -1);
}

TEST(Writet, UnusableDescriptorFails)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Fd r(fds[0]), w(fds[1]);
    // Not a socket: the send itself fails and its result comes back.
    EXPECT_EQ(writet(w.get(), "x", 1, 1), -1);
}

TEST(WaitReadable, ReportsDataWithinTheWait)
{
    SocketPair p;
    EXPECT_EQ(wait_readable(-1, 10), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(wait_readable(p.a.get(), 50), 0);
    // Without data the whole 50 ms are waited, less a margin for the timer.
    EXPECT_GE(seconds_since(t0), 0.04);
    std::thread late([&] {
        my_msleep(30);
        EXPECT_EQ(write(p.b.get(), "z", 1), 1);
    });
    // The wait is far longer than the 30 ms until the byte is sent, so the answer 1 must come from
    // the data.
    EXPECT_EQ(wait_readable(p.a.get(), 5000), 1);
    late.join();
}

TEST(Sleep, WaitsTheGivenTime)
{
    auto t0 = Clock::now();
    my_msleep(40);
    EXPECT_GE(seconds_since(t0), 0.035);
    t0 = Clock::now();
    // A negative or zero time returns at once and must not turn into a very long sleep.
    my_msleep(-1);
    my_sleep(0);
    EXPECT_LT(seconds_since(t0), 0.5);
}

// Recode table of the tests: 0xE0 -> 0xC1, every other byte c -> c ^ 0x01.
struct RecodeTable {
    // The table holds only the upper half: entry i stands for byte 0x80 + i, so 0x80 becomes 0x81
    // and 0xFF becomes 0xFE. Bytes below 0x80 have no entry and are not recoded.
    RecodeTable()
    {
        for (int i = 0; i < 128; ++i) t[i] = static_cast<unsigned char>((0x80 + i) ^ 0x01);
        t[0xE0 - 0x80] = 0xC1;
    }
    unsigned char t[128];
};

std::string recoded(const std::string &in, const unsigned char *table)
{
    SocketPair p;
    int rc = writet_recoded(p.a.get(), in.data(), static_cast<int>(in.size()), 5, table);
    // The result is the length of the input. An escape stays three characters long and a raw byte
    // stays one, so the output is just as long.
    EXPECT_EQ(rc, static_cast<int>(in.size())) << in;
    // The short text rests in the socket buffer, so it can be read after the close, without a
    // second thread.
    p.a.reset();
    return drain(p.b.get());
}

TEST(WritetRecoded, RecodesRawAndEscapedBytes)
{
    RecodeTable table;
    struct Case {
        std::string in, out;
    };
    // Escapes are decoded, recoded if they stand for a byte from 0x80 up, and written with
    // upper-case digits: "%e0" gives "%C1", while "%2f" only becomes "%2F". A '%' without two hex
    // digits goes out as it is.
    const Case cases[] = {
        {"a%e0b%41", "a%C1b%41"},
        {"%2f%2F", "%2F%2F"},
        {std::string("\x80", 1), std::string("\x81", 1)},     // raw 0x80 is table entry 0
        {"x\xe0y", "x\xc1y"},
        {"%e0", "%C1"},
        {"%ff", "%FE"},
        {"ab%", "ab%"},                                          // '%' in the last positions
        {"ab%e", "ab%e"},
        {"%zz%", "%zz%"},
        {"plain ascii", "plain ascii"},
    };
    for (const auto &c : cases) EXPECT_EQ(recoded(c.in, table.t), c.out) << c.in;
}

TEST(WritetRecoded, ArgumentChecks)
{
    RecodeTable table;
    SocketPair p;
    EXPECT_EQ(writet_recoded(-1, "x", 1, 1, table.t), -1);
    EXPECT_EQ(writet_recoded(p.a.get(), "x", 0, 1, table.t), 0);
    EXPECT_EQ(writet_recoded(p.a.get(), "x", 1, -1, table.t), -1);
    EXPECT_EQ(writet_recoded(p.a.get(), "ok", 2, 1, nullptr), 2);   // no table: sent as is
    p.a.reset();
    // Just the text of the last call arrived, so the refused calls before it sent nothing.
    EXPECT_EQ(drain(p.b.get()), "ok");
}

}  // namespace
