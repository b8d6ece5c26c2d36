// Chunked framing and the request body reader: where a chunked body ends
// however it is split, which framing bytes are refused, and the body reader
// turning a chunked body into one with a length.
#include <sys/socket.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cache/chunked_framing.h"
#include "http/request_body.h"
#include "quib/util.h"
#include "util/raii.h"

namespace {

using quib::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

// Result of a whole run: the status of the last feed() call, with the byte counts and the body
// summed over all calls.
struct Decoded {
    Status status = Status::NeedMore;
    size_t consumed = 0;  // bytes of the input that belong to the body
    std::string body;
};

// Feeds `in` in pieces of `step` bytes.
Decoded decode(const std::string &in, size_t step) {
    ChunkedDecoder d;
    Decoded r;
    // Advancing by the full step assumes that feed() takes the entire piece while it answers
    // NeedMore. Any other status ends the loop, and the bytes behind the end are never offered.
    for (size_t pos = 0; pos < in.size() && r.status == Status::NeedMore; pos += step) {
        size_t used = 0;
        // `used` counts only this piece's share of the message, and the data is appended to
        // r.body, so both build up over the calls.
        r.status = d.feed(std::string_view(in).substr(pos, step), used, &r.body);
        r.consumed += used;
    }
    return r;
}

// Every input must give the same status and body however it is cut. Data decoded before an error
// stays in the body: "2\r\nabc" yields "ab" and then fails at the "c", where the line end belongs.
// Sizes are bare hex digits, so a sign or "0x" is refused, as is 80000000, which is 2^31. The NUL
// row passes its length of 11 explicitly, because a plain literal would stop at the NUL.
TEST(ChunkedDecoder, EndsAtTheLastChunkHoweverSplit) {
    struct Case {
        const char *name;
        std::string in;
        Status status;
        std::string body;
        // For "plain" the 13 is 3 for the size line, 5 for "abc" and its line end, 3 for the last
        // chunk and 2 for the final empty line. Rows with another status hold 0, which is not
        // compared.
        size_t consumed;  // for Done: where the message ends
    } cases[] = {
        {"plain", "3\r\nabc\r\n0\r\n\r\n", Status::Done, "abc", 13},
        {"two chunks, hex sizes", "A\r\n0123456789\r\n1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n",
         Status::Done, "0123456789" + std::string(26, 'z'), 52},
        {"extension and trailers dropped", "2;x=\"y\"\r\nab\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n",
         Status::Done, "ab", 32},
        {"bytes after the end are not the body", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n",
         Status::Done, "a", 11},
        {"bare LF lines", "1\na\n0\n\n", Status::Done, "a", 7},
        {"blank after the size", "1 \r\na\r\n0\r\n\r\n", Status::Done, "a", 12},
        {"not over yet", "5\r\nabc", Status::NeedMore, "abc", 0},
        {"no final line", "1\r\na\r\n0\r\n", Status::NeedMore, "a", 0},
        {"no size", "\r\nabc\r\n0\r\n\r\n", Status::Invalid, "", 0},
        {"size with 0x", "0x3\r\nabc\r\n0\r\n\r\n", Status::Invalid, "", 0},
        {"signed size", "-3\r\nabc\r\n0\r\n\r\n", Status::Invalid, "", 0},
        {"huge size", "80000000\r\n", Status::Invalid, "", 0},
        {"overlong size line", "1;" + std::string(40, 'e') + "\r\na\r\n0\r\n\r\n", Status::Invalid, "", 0},
        {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", Status::Invalid, "ab", 0},
        {"bare CR after the size", "1\rX\na\r\n0\r\n\r\n", Status::Invalid, "", 0},
        {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", Status::Invalid, "", 0},
        {"NUL in a trailer", std::string("0\r\nX: \0\r\n\r\n", 11), Status::Invalid, "", 0},
    };
    for (const auto &c : cases) {
        // Steps of 1 split every CR from its LF, 2 and 7 shift the cuts to other places, and the
        // full size feeds all of it in one call.
        for (size_t step : {size_t{1}, size_t{2}, size_t{7}, c.in.size()}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            const Decoded r = decode(c.in, step);
            EXPECT_EQ(c.status, r.status);
            EXPECT_EQ(c.body, r.body);
            if (c.status == Status::Done) {
                EXPECT_EQ(c.consumed, r.consumed);
            }
        }
    }
}

// A connected stream pair standing in for a network connection: what the test writes to client is
// what the reader gets from server.
struct Pair {
    quib::Fd client, server;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            client.reset(sv[0]);
            server.reset(sv[1]);
        }
    }
};

// Starts from a zeroed request, so a test sets only the fields it needs, and hands it to
// free_request() at the end of the scope.
struct Body {
    request rq{};
    ~Body() { free_request(&rq); }
    // The part that came with the header block.
    void arrived(const std::string &s) {
        // The buffer is allocated even when nothing arrived, so the reader always finds a non-null
        // rq.data to work with.
        rq.data = alloc_buff(64);
        if (!s.empty()) attach_data(s.data(), static_cast<int>(s.size()), rq.data);
    }
    std::string data() const {
        std::string out;
        // `used` gives the length of each buffer, as the data is not taken to be NUL-terminated.
        for (const buff *b = rq.data; b; b = b->next) out.append(b->data, static_cast<size_t>(b->used));
        return out;
    }
};

// Sends `rest` from a second thread while this one reads, so neither side has to finish first.
// What is already in `b` counts as the start of the body.
quib::BodyResult read_with(Pair &p, Body &b, const std::string &rest, bool close_after,
                           const quib::BodyLimits &limits = {}) {
    std::thread writer([&] {
        // The reader may give up early, as with an oversized body; MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a fatal SIGPIPE.
        if (!rest.empty()) ::send(p.client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        // Half-closing lets the reader see the end of the stream after the last byte. Without it a
        // body that is too short would leave the reader waiting.
        if (close_after) shutdown(p.client.get(), SHUT_WR);
    });
    const auto r = quib::read_request_body(p.server.get(), &b.rq, server_time(nullptr), limits);
    // The writer uses the parameters by reference, so it has to end before they go out of scope;
    // destroying a joinable thread would also terminate the program.
    writer.join();
    return r;
}

// One chunk comes with the headers and one over the socket: "wiki" and "pedia" add up to 9 bytes.
// The trailer and the "NEXT" behind it must not end up in the body.
TEST(RequestBody, ChunkedBecomesALength) {
    Pair p;
    Body b;
    b.rq.flags = RQ_HAS_CHUNKED_BODY;
    put_av_pair(&b.rq.av_pairs, "Host:", "h");
    put_av_pair(&b.rq.av_pairs, "Transfer-Encoding:", "chunked");
    put_av_pair(&b.rq.av_pairs, "X-After:", "1");
    b.arrived("4\r\nwiki\r\n");
    ASSERT_EQ(quib::BodyResult::Done,
              read_with(p, b, "5\r\npedia\r\n0\r\nTrailer: x\r\n\r\nNEXT", false));
    EXPECT_EQ("wikipedia", b.data());
    EXPECT_EQ(9, b.rq.content_length);
    // Tests for equality, so the chunked flag has to be gone and not merely joined by the length
    // flag.
    EXPECT_EQ(RQ_HAS_CONTENT_LEN, b.rq.flags);
    // Names are stored with their colon but looked up without it. The entry is taken from the
    // middle of the list, and X-After below shows that the rest stays linked.
    EXPECT_EQ(nullptr, attr_value(b.rq.av_pairs, "Transfer-Encoding"));
    EXPECT_STREQ("9", attr_value(b.rq.av_pairs, "Content-Length"));
    EXPECT_STREQ("1", attr_value(b.rq.av_pairs, "X-After"));
}

TEST(RequestBody, LengthIsReadExactly) {
    Pair p;
    Body b;
    b.rq.flags = RQ_HAS_CONTENT_LEN;
    b.rq.content_length = 6;
    b.arrived("ab");
    // Two of the six bytes are already there, so four more are taken and "EXTRA" stays out of the
    // body. The client keeps its side open, so the reader has to stop by count and not at the end
    // of the stream.
    ASSERT_EQ(quib::BodyResult::Done, read_with(p, b, "cdefEXTRA", false));
    EXPECT_EQ("abcdef", b.data());
    EXPECT_EQ(0, b.rq.leave_to_read);
}

// The limit of 8 applies to data gathered, not to a chunk's announced size: the chunk of 9 with 3
// bytes present ends as Closed, while two chunks of 5 make 10 and are TooLarge. A declared length
// of 9 is refused although no body byte was sent.
TEST(RequestBody, BrokenShortAndOversizedBodies) {
    quib::BodyLimits small;
    small.max_bytes = 8;
    struct Case {
        const char *name;
        bool chunked;
        int length;
        std::string arrived, rest;
        quib::BodyResult result;
    } cases[] = {
        {"broken chunk framing", true, 0, "3\r\nabcd\r\n", "", quib::BodyResult::Invalid},
        {"client closes inside a chunk", true, 0, "9\r\nabc", "", quib::BodyResult::Closed},
        {"client closes before the length", false, 6, "abc", "", quib::BodyResult::Closed},
        {"chunks beyond the limit", true, 0, "", "5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n",
         quib::BodyResult::TooLarge},
        {"length beyond the limit", false, 9, "", "", quib::BodyResult::TooLarge},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        Body b;
        b.rq.flags = c.chunked ? RQ_HAS_CHUNKED_BODY : RQ_HAS_CONTENT_LEN;
        b.rq.content_length = c.length;
        b.arrived(c.arrived);
        // Closing after the data gives every row an end of stream, so a case that expects more
        // bytes fails instead of hanging.
        EXPECT_EQ(c.result, read_with(p, b, c.rest, true, small));
    }
}

}  // namespace
