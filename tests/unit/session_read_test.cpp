// Reading a request over real sockets: the growing buffer, byte-by-byte
// arrival, the size limit, clients that close, and clients that are too slow
// (with short limits; the session itself waits 100 s per read and 600 s in
// total).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "debug_log_capture.h"
#include "http/request_reader.h"
#include "quib/log.h"
#include "util/raii.h"

namespace {

using quib::ReadLimits;
using quib::ReadResult;
using quib::RequestBuffer;

// A connected pair of sockets whose ends close with the object. Resetting client early plays a
// client that hangs up.
struct Pair {
    quib::Fd client, server;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            client.reset(sv[0]);
            server.reset(sv[1]);
        }
    }
    void send(const std::string &s) const {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the whole test program.
        ASSERT_EQ(::send(client.get(), s.data(), s.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(s.size()));
    }
};

// Holds what one call of read_request needs. The buffer is allocated before run can be called, and
// the destructor frees what parsing attached to the request.
struct Reading {
    request rq{};
    RequestBuffer buf;
    Reading() { EXPECT_TRUE(buf.allocate()); }
    ~Reading() { free_request(&rq); }
    ReadResult run(int so, const ReadLimits &limits = ReadLimits{}) {
        return quib::read_request(so, &rq, buf, server_time(nullptr), limits);
    }
};

TEST(SessionRead, BufferStartsAt1500AndGrowsIn64ByteSteps) {
    Pair p;
    std::string req = "GET http://a.test/x HTTP/1.0\r\n";
    while (req.size() < 4000) req += "X-Filler: " + std::string(90, 'v') + "\r\n";
    req += "\r\n";
    // Sending from a second thread keeps the test from blocking if the request does not fit in the
    // socket buffer before reading starts.
    std::thread writer([&] { p.send(req); });
    Reading r;
    EXPECT_EQ(r.buf.size(), 1500);
    EXPECT_EQ(r.run(p.server.get()), ReadResult::Done);
    writer.join();
    EXPECT_EQ(r.buf.used(), static_cast<int>(req.size()));
    EXPECT_EQ((r.buf.size() - 1500) % 64, 0);
    // Strictly greater, because one byte past the used part must remain for the terminating NUL
    // checked next.
    EXPECT_GT(r.buf.size(), r.buf.used());
    EXPECT_EQ(r.buf.data()[r.buf.used()], '\0');
    EXPECT_STREQ(r.rq.url.host, "a.test");
    EXPECT_GT(r.rq.headers_off, 0);
}

TEST(SessionRead, RequestArrivingByteByByte) {
    Pair p;
    const std::string req = "GET http://b.test/p HTTP/1.1\r\nHost: b.test\r\n\r\n";
    std::thread writer([&] {
        // Separate sends let reads end anywhere, even inside the CRLF pairs that close the header
        // block.
        for (char c : req) p.send(std::string(1, c));
    });
    Reading r;
    EXPECT_EQ(r.run(p.server.get()), ReadResult::Done);
    writer.join();
    EXPECT_STREQ(r.rq.url.path, "/p");
    EXPECT_EQ(r.rq.http_minor, 1);
}

TEST(SessionRead, Refusals) {
    struct Case {
        std::string bytes;
        // The first case leaves the socket open, so its refusal must come from the bytes alone. A
        // request cut off by a close counts as Closed, not as BadRequest.
        bool close_after;
        ReadResult expected;
    } cases[] = {
        {"NOSUCH http://a.test/ HTTP/1.0\r\n\r\n", false, ReadResult::BadRequest},
        {"GET http://a.test/ HT", true, ReadResult::Closed},
        {"", true, ReadResult::Closed},
    };
    for (const Case &c : cases) {
        Pair p;
        if (!c.bytes.empty()) p.send(c.bytes);
        // Bytes already sent are still delivered before the end of the stream, so the reader sees
        // the partial line first.
        if (c.close_after) p.client.reset();
        Reading r;
        EXPECT_EQ(r.run(p.server.get()), c.expected) << c.bytes;
    }
}

TEST(SessionRead, HeaderBlockOverTheLimitIsRefused) {
    Pair p;
    std::string req = "GET http://a.test/ HTTP/1.0\r\n";
    while (req.size() < 9000) req += "X-Filler: " + std::string(90, 'v') + "\r\n";
    // At 9005 bytes the block passes the limit of 8192 and has no closing blank line, so it can
    // never be read as a complete request.
    std::thread writer([&] { p.send(req); });
    Reading r;
    ReadLimits limits;
    limits.max_bytes = 8192;
    EXPECT_EQ(r.run(p.server.get(), limits), ReadResult::TooLarge);
    writer.join();
    EXPECT_LE(r.buf.used(), 8192 + 1500);
}

TEST(SessionRead, SilentClientIsWaitedForUntilTheTotalRunsOut) {
    quib_test::DebugLogCapture log(LOG_DBG | LOG_HTTP | LOG_SEVERE);
    Pair p;
    // The closing blank line is withheld, so the reader has to keep waiting for more.
    p.send("GET http://a.test/ HTTP/1.0\r\n");
    Reading r;
    ReadLimits limits;
    limits.wait_seconds = 1;
    limits.total_seconds = 1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.run(p.server.get(), limits), ReadResult::TooSlow);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound allows for timer rounding and the upper one for a busy machine; the limit
    // itself is 1 second.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
    const std::string text = log.text();
    EXPECT_NE(text.find("Read client input timeout.\n"), std::string::npos);
    EXPECT_NE(text.find("run_client(): Client send too slow.\n"), std::string::npos);
}

TEST(SessionRead, TricklingClientStillHasOnlyTheTotalTime) {
    Pair p;
    Reading r;
    ReadLimits limits;
    // The wait for one read is longer than the total, and a byte comes every 300 ms, so only the
    // total can end this request.
    limits.wait_seconds = 2;
    limits.total_seconds = 1;
    // The request line goes first, before the trickle can start.
    p.send("GET http://a.test/ HTTP/1.0\r\nX-Slow: ");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // one header byte every 300 ms: never silent for a whole wait
        for (int i = 0; i < 20 && !stop; ++i) {
            if (::send(p.client.get(), "X", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    EXPECT_EQ(r.run(p.server.get(), limits), ReadResult::TooSlow);
    // Set before the join, so the writer stops after at most one more pause instead of trickling
    // for up to 6 seconds.
    stop = true;
    writer.join();
}

}  // namespace

// Pipelined requests: the bytes left from an earlier read are parsed before
// anything is read, and the end of each header block (or body) is where
// the next request starts.
TEST(SessionRead, PipelinedRequestsAreSplitWhereEachEnds) {
    const std::string first = "GET http://a.test/1 HTTP/1.1\r\nHost: a.test\r\n\r\n";
    const std::string second = "POST http://a.test/2 HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    const std::string third = "GET http://a.test/3 HTTP/1.1\r\n\r\n";
    const std::string all = first + second + "body" + third;
    Pair p;
    Reading a;
    // Puts all the requests into the buffer as if an earlier read had brought them in.
    ASSERT_TRUE(a.buf.append(all.data(), static_cast<int>(all.size())));
    int end = -1;
    // Nothing is sent on the socket: everything comes from the buffer.
    ASSERT_EQ(quib::read_request(p.server.get(), &a.rq, a.buf, server_time(nullptr), ReadLimits{}, &end),
              ReadResult::Done);
    // The end is an offset into the buffer: 44 bytes of header lines and the blank line's 2 make
    // 46.
    EXPECT_EQ(end, static_cast<int>(first.size()));

    const std::string rest = all.substr(static_cast<size_t>(end));
    Reading b;
    ASSERT_TRUE(b.buf.append(rest.data(), static_cast<int>(rest.size())));
    ASSERT_EQ(quib::read_request(p.server.get(), &b.rq, b.buf, server_time(nullptr), ReadLimits{}, &end),
              ReadResult::Done);
    // The end is that of the header block, 52 bytes, and does not include the body. The caller has
    // to skip content_length more bytes to find the third request at 56.
    EXPECT_EQ(end, static_cast<int>(second.size()));
    EXPECT_EQ(b.rq.content_length, 4);
    EXPECT_EQ(rest.substr(static_cast<size_t>(end) + 4), third);
}
