// Header blocks rewritten for a client, and whole objects sent from memory
// over a socket pair: ranges, warnings, Age, chunked bodies decoded for
// HTTP/1.0 clients, and a reader that waits for a loader still storing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cache/answer_via.h"
#include "cache/client_headers.h"
#include "cache/engine.h"
#include "cache_test_util.h"

using namespace cache_test;

namespace {

// The length is declared without a body: tests append 1000 bytes themselves or let a loader thread
// store them later.
const char kPlain[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nSet-cookie: s=1\r\nAge: 77\r\n"
    "X-quib-internal-request-time: 5\r\nProxy-Authenticate: Basic\r\n\r\n";
// The Content-Length of 99 is wrong on purpose: it fits neither the 26 framed bytes nor the 11
// decoded ones, so a test can tell when it leaks into an answer.
const char kChunked[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n"
    "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

// An object filled by feeding it a raw response. The header block must be complete in that
// response, while the body may still be missing when ready is false.
struct Loaded {
    TestUrl u{"http", "serve.test", 80, "/x"};
    mem_obj *obj = nullptr;
    explicit Loaded(const std::string &response, bool ready = true) {
        obj = private_obj(&u.u);
        server_answer a{};
        EXPECT_EQ(feed(&a, obj, response, 7), 0);
        EXPECT_TRUE(a.state & ANSWER_HEADERS_DONE);
        obj->status_code = a.status;
        // STATE_HEADERS leaves the object open for a loader thread, which stores the body and then
        // sets STATE_READY itself.
        change_state(obj, ready ? STATE_READY : STATE_HEADERS);
    }
    ~Loaded() {
        // The flag is set first, since the object may be gone once the reference is given up.
        obj->flags |= OBJ_DEAD;
        leave_obj(obj);
    }
};

std::string serve(request *rq, mem_obj *obj, int rflags = 0) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string out;
    // The peer is read in a thread of its own, as an answer larger than the socket buffer would
    // otherwise block the sender for good.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    send_data_from_obj(rq, sv[0], obj, rflags);
    // Closing the sending end gives the reader its end of file, so it must come before the join.
    // Only after the join may out be used here, as the reader appends to it without a lock.
    close(sv[0]);
    reader.join();
    close(sv[1]);
    return out;
}

// Splits at the first blank line, so the one that ends a chunked body stays part of the body. An
// answer without a blank line gives an empty string.
std::string body_of(const std::string &answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace

TEST(ServeHeaders, StoredBlockDropsWhatNeverLeavesTheCache) {
    Loaded l(std::string(kPlain) + std::string(1000, 'b'));
    // Each setting shows up in the block below: the stale flag as warning 110, the heuristic flag
    // as warning 113, and the age in place of the stored 77.
    quib::engine::stored_answer how;
    how.rflags = RFLAG_SERVE_STALE | RFLAG_HEURISTIC;
    how.age = 12;
    const std::string block = quib::engine::stored_header_block(l.obj, how);
    EXPECT_EQ(block.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(block.find("Set-cookie: s=1\r\n"), std::string::npos);  // end to end: kept
    EXPECT_EQ(block.find("X-quib-internal"), std::string::npos);
    EXPECT_EQ(block.find("Age: 77"), std::string::npos);
    EXPECT_NE(block.find("Age: 12\r\n"), std::string::npos);
    EXPECT_NE(block.find("Warning: 110 quib Stale document\r\n"), std::string::npos);
    EXPECT_NE(block.find("Warning: 113 quib Heuristic expiration used\r\n"), std::string::npos);
    EXPECT_NE(block.find("Content-Length: 1000\r\n"), std::string::npos);
    // This proxy's Via entry, with the version the stored answer came in.
    const std::string via = quib::engine::answer_via_line(l.obj);
    EXPECT_TRUE(via.starts_with("Via: ")) << via;
    // The line end in front proves that the entry starts a line of its own.
    EXPECT_NE(block.find("\r\n" + via), std::string::npos);

    // DOWNGRADE_VERSION leaves the status line at HTTP/1.1.
    const std::string loading = quib::engine::loader_header_block(l.obj, DOWNGRADE_VERSION, true, "t");
    EXPECT_EQ(loading.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(loading.find("Proxy-Authenticate"), std::string::npos);
    EXPECT_NE(loading.find("\r\n" + via), std::string::npos);
    EXPECT_EQ(loading.find("X-quib-internal"), std::string::npos);
    EXPECT_NE(loading.find("Set-cookie: s=1\r\n"), std::string::npos);
}

TEST(ServeHeaders, RangesOfCompleteObject) {
    std::string body;
    // The letters repeat only every 26 bytes, so a body cut a few bytes off its place doesn't
    // compare equal.
    for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
    Loaded l(std::string(kPlain) + body);
    // A to of -1 means no end. A start of 2000 is lowered to the size, 1000, which leaves zero
    // bytes but still a 206. A suffix counts from the end: 1000 - 300 = 700, and 5000 gives the
    // whole body.
    struct Case {
        int from, to;
        const char *range;
        size_t start, length;
        int suffix = 0;
    } cases[] = {
        {100, -1, "Content-Range: bytes 100-999/1000\r\n", 100, 900},
        {100, 199, "Content-Range: bytes 100-199/1000\r\n", 100, 100},
        {2000, -1, "Content-Range: bytes 1000-999/1000\r\n", 1000, 0},
        // "bytes=-300", and a suffix longer than the body.
        {0, 0, "Content-Range: bytes 700-999/1000\r\n", 700, 300, 300},
        {0, 0, "Content-Range: bytes 0-999/1000\r\n", 0, 1000, 5000},
    };
    for (const Case &c : cases) {
        TestRequest r("serve.test", "/x");
        r.rq.flags |= RQ_HAS_RANGE;
        r.rq.range_from = c.from;
        r.rq.range_to = c.to;
        r.rq.range_suffix = c.suffix;
        const std::string out = serve(&r.rq, l.obj);
        EXPECT_EQ(out.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << c.from;
        EXPECT_NE(out.find(c.range), std::string::npos) << out;
        EXPECT_NE(out.find("Content-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos);
        // The suffix of 5000 covers all 1000 bytes, so there the stored length is also the right
        // one; in the other cases it must be gone.
        if (c.length != 1000) {
            EXPECT_EQ(out.find("Content-Length: 1000"), std::string::npos);
        }
        EXPECT_EQ(body_of(out), body.substr(c.start, c.length));
    }
}

TEST(ServeHeaders, IgnoredRangeGetsWholeDocument) {
    Loaded l(std::string(kPlain) + std::string(1000, 'r'));
    TestRequest r("serve.test", "/x");
    r.rq.flags |= RQ_HAS_RANGE;
    r.rq.range_ignored = 1;
    const std::string out = serve(&r.rq, l.obj);
    // The whole answer can be searched, because the body holds nothing but the letter r.
    EXPECT_EQ(out.find("206"), std::string::npos) << out;
    EXPECT_EQ(body_of(out), std::string(1000, 'r'));
}

TEST(ServeHeaders, RangeOnChunkedBodyGetsWholeDocument) {
    Loaded l(kChunked);
    TestRequest r("serve.test", "/x");
    // Byte 2 of the stored body lies inside the first size line, so offsets into it don't match
    // the document's. The range is dropped and the framing arrives untouched.
    r.rq.flags |= RQ_HAS_RANGE;
    r.rq.range_from = 2;
    r.rq.range_to = -1;
    const std::string out = serve(&r.rq, l.obj);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(body_of(out), "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
}

TEST(ServeHeaders, ChunkedBodyDecodedForHttp10Client) {
    Loaded l(kChunked);
    // Set by hand to the 5 + 6 bytes of data; the answer must announce this length instead of the
    // stored 99.
    l.obj->decoded_length = 11;
    TestRequest r("serve.test", "/x", 1, 0);
    const std::string out = serve(&r.rq, l.obj);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(out.find("Content-Length: 99"), std::string::npos);
    EXPECT_NE(out.find("Content-Length: 11\r\n"), std::string::npos);
    EXPECT_EQ(body_of(out), "hello world");
}

TEST(ServeHeaders, ReaderFollowsLoaderChunkByChunk) {
    Loaded l(std::string(kPlain), false);
    TestRequest r("serve.test", "/x");
    std::thread loader([&] {
        for (int i = 0; i < 10; ++i) {
            // The pause lets the reader catch up, so that it has to wait for the next piece.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::string piece(100, static_cast<char>('0' + i));
            // The bytes go into the chain before size is raised, because size tells readers how
            // far they may read.
            store_in_chain(piece.data(), 100, l.obj);
            // Size changes under the lock that goes with the condition, so a reader can't check
            // the old size and then miss the wake-up.
            pthread_mutex_lock(&l.obj->state_lock);
            l.obj->size += 100;
            pthread_cond_broadcast(&l.obj->state_cond);
            pthread_mutex_unlock(&l.obj->state_lock);
        }
        // Tells the reader that no more data will come once it has sent what is stored.
        change_state(l.obj, STATE_READY);
    });
    const std::string out = serve(&r.rq, l.obj);
    loader.join();
    std::string expected;
    // Each piece has its own digit, so a lost, repeated or swapped piece changes the result.
    for (int i = 0; i < 10; ++i) expected += std::string(100, static_cast<char>('0' + i));
    EXPECT_EQ(body_of(out), expected);
}

TEST(ServeHeaders, Http10ReaderDecodesChunksWhileTheyArrive) {
    Loaded l("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false);
    TestRequest r("serve.test", "/x", 1, 0);
    std::thread loader([&] {
        // The cuts fall inside line ends, inside the data and inside the last chunk's line, so the
        // decoder must keep its place while it waits.
        for (const char *piece : {"5\r", "\nhel", "lo\r\n", "6\r\n wor", "ld\r\n0\r", "\n\r\n"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int n = static_cast<int>(std::strlen(piece));
            store_in_chain(piece, n, l.obj);
            pthread_mutex_lock(&l.obj->state_lock);
            // Size counts stored bytes with their framing, not decoded ones.
            l.obj->size += n;
            pthread_cond_broadcast(&l.obj->state_cond);
            pthread_mutex_unlock(&l.obj->state_lock);
        }
        change_state(l.obj, STATE_READY);
    });
    const std::string out = serve(&r.rq, l.obj);
    loader.join();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(body_of(out), "hello world");
}
