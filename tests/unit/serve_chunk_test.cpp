// Sending from a shared buffer chain over a real socket pair: plain data
// across buffers, bounded by what the loader has published, and chunked
// bodies decoded for clients that do not understand chunks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cache/chain_cursor.h"
#include "cache/engine.h"
#include "cache/send_cursor.h"

namespace {

using quib::engine::send_cursor;

// A cursor over a bare chain (no object: it is complete) to socket so.
send_cursor cursor_at(int so, buff *b, int flags, int left = -1) {
    // Left is -1 by default, which sets no limit on the bytes to send; the bandwidth test later
    // puts 100 there to cap one call.
    send_cursor c;
    c.so = so;
    c.b = b;
    c.flags = flags;
    c.left = left;
    return c;
}

// A chain holding the pieces, one buffer each.
struct Chain {
    std::vector<buff *> bufs;
    explicit Chain(const std::vector<std::string> &pieces) {
        for (const auto &p : pieces) {
            // The extra byte keeps the requested size above zero even for an empty piece, such as
            // the second one in PlainDataAcrossBuffers.
            buff *b = alloc_buff(static_cast<int>(p.size()) + 1);
            attach_data(p.data(), static_cast<int>(p.size()), b);
            if (!bufs.empty()) bufs.back()->next = b;
            bufs.push_back(b);
        }
    }
    // Freeing starts at the head and relies on the next links set above; the vector holds plain
    // pointers and frees no buffer. At least one piece is required, as front() of an empty vector
    // is undefined.
    ~Chain() { free_chain(bufs.front()); }
    buff *head() const { return bufs.front(); }
};

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return from the function
        // and can't be used in a constructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~Pair() {
        close(a);
        close(b);
    }
    std::string drain() const {
        std::string out;
        char buf[4096];
        for (;;) {
            // End a is still open while this runs, so there is no end of file to wait for;
            // MSG_DONTWAIT turns an empty socket into the end of the loop instead of a hang.
            ssize_t n = recv(b, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// Sends until nothing moves; returns what the peer got.
std::string send_all(Chain &c, int flags, int &chunk_left, int &sent) {
    Pair p;
    send_cursor s = cursor_at(p.a, c.head(), flags);
    s.sent = sent;
    s.chunk_left = chunk_left;
    // The bound of 100 calls ends the test even if the cursor never settles.
    for (int i = 0; i < 100; ++i) {
        const int before = s.sent;
        EXPECT_EQ(quib::engine::send_data_from_buff_no_wait(s), 0);
        // An unchanged sent means that the chain has no more to give for now; a negative
        // chunk_left means that the last chunk was read.
        if (s.sent == before || s.chunk_left < 0) break;
    }
    sent = s.sent;
    chunk_left = s.chunk_left;
    return p.drain();
}

}  // namespace

TEST(ServeChunks, PlainDataAcrossBuffers) {
    // The empty buffer must be stepped over, not taken for the end of the chain: 3 + 0 + 5 + 2 =
    // 10 bytes.
    Chain c({"abc", "", "defgh", "ij"});
    int chunk_left = 0, sent = 0;
    EXPECT_EQ(send_all(c, 0, chunk_left, sent), "abcdefghij");
    EXPECT_EQ(sent, 10);
}

TEST(ServeChunks, DecodedBodiesWithSplitLines) {
    // The second case splits a line end, the data and the size lines over buffers and carries a
    // chunk extension; the third has a hexadecimal size (A = 10) and lacks the final blank line.
    struct Case {
        std::vector<std::string> pieces;
        std::string decoded;
    } cases[] = {
        {{"5\r\nhello\r\n0\r\n\r\n"}, "hello"},
        {{"5\r", "\nhel", "lo\r\n6;ext=1\r\n world\r\n", "0\r\n\r\n"}, "hello world"},
        {{"A\r\n0123456789\r\n", "1\r\n!\r\n0\r\n"}, "0123456789!"},
    };
    for (auto &cs : cases) {
        Chain c(cs.pieces);
        int chunk_left = 0, sent = 0;
        EXPECT_EQ(send_all(c, SEND_DECODE_CHUNKS, chunk_left, sent), cs.decoded);
        EXPECT_EQ(chunk_left, -1);
        EXPECT_EQ(quib::engine::chunked_body_length(c.head()),
                  static_cast<long long>(cs.decoded.size()));
    }
}

TEST(ServeChunks, IncompleteSizeLineWaitsForMoreData) {
    // The trailing 1 may be a whole size or the first digit of a longer one, so nothing can be
    // decided before its line ends.
    Chain c({"5\r\nhello\r\n1"});
    int chunk_left = 0, sent = 0;
    EXPECT_EQ(send_all(c, SEND_DECODE_CHUNKS, chunk_left, sent), "hello");
    EXPECT_EQ(chunk_left, 0);
    EXPECT_EQ(quib::engine::chunked_body_length(c.head()), -1);
}

TEST(ServeChunks, BadSizeLinesAreErrors) {
    // The first size isn't hexadecimal; the second has only valid digits, but 33 of them, far more
    // than an integer can hold.
    for (const char *body : {"zz\r\nhello\r\n", "123456789012345678901234567890123\r\n"}) {
        Chain c({body});
        Pair p;
        send_cursor s = cursor_at(p.a, c.head(), SEND_DECODE_CHUNKS);
        EXPECT_EQ(quib::engine::send_data_from_buff_no_wait(s), -1) << body;
    }
}

TEST(ServeChunks, BandwidthFlagSendsOneSliceAndMaxIsHonoured) {
    const std::string big(2000, 'z');
    Chain c({big});
    Pair p;
    send_cursor s = cursor_at(p.a, c.head(), SEND_BANDWIDTH);
    EXPECT_EQ(quib::engine::send_data_from_buff_no_wait(s), 0);
    EXPECT_EQ(s.sent, 512);
    // The same cursor goes on from byte 512; with 1488 bytes still unsent, left stops the call
    // after 100, hence 612.
    s.flags = 0;
    s.left = 100;
    EXPECT_EQ(quib::engine::send_data_from_buff_no_wait(s), 0);
    EXPECT_EQ(s.sent, 612);
    EXPECT_EQ(p.drain().size(), 612u);
}

TEST(ServeChunks, WrittenCountsDataNotFraming) {
    // The chunks take 10 + 11 + 5 = 26 bytes of chain for 5 + 6 = 11 bytes of data. The final
    // blank line isn't read, so sent ends at 24.
    const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    Chain c({body});
    Pair p;
    send_cursor s = cursor_at(p.a, c.head(), SEND_DECODE_CHUNKS);
    EXPECT_EQ(quib::engine::send_data_from_buff_no_wait(s), 0);
    EXPECT_EQ(s.chunk_left, -1);
    EXPECT_EQ(s.written, 11);  // what the client got
    EXPECT_EQ(s.sent, static_cast<int>(body.size()) - 2);  // the chain read up to the last chunk's line
    EXPECT_EQ(p.drain(), "hello world");
}
