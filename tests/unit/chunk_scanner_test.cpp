// Finding the end of a chunked body however its bytes arrive.
#include <gtest/gtest.h>

#include <string>

#include "util/chunk_scanner.h"

namespace {

// Feeds sample chunked bodies to the scanner, whole and then byte by byte, and expects the same
// end or failure both ways. Each feed reports how many bytes it took; the sum must equal end,
// which counts the final blank line but nothing after it. For a failed case end is not compared.
struct Case {
    const char *body;
    size_t end;  // bytes of the body; npos: not complete
    bool failed;
};

constexpr size_t kOpen = std::string::npos;

}  // namespace

TEST(ChunkScanner, FindsTheEndWhateverTheSplit) {
    // The first body is 3 + 7 + 3 + 2 = 15 bytes long, so GET /next stays unread.
    const Case cases[] = {
        {"5\r\nhello\r\n0\r\n\r\nGET /next", 15, false},
        {"5;ext=1\r\nhello\r\n0\r\n\r\n", 21, false},
        {"A\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", 28, false},
        {"5\nhello\n0\n\n", 11, false},
        {"5\r\nhel", kOpen, false},
        {"0\r\n\r", kOpen, false},
        {"zz\r\n", 0, true},
        {"5\r\nhelloXX", 8, true},
        {"1234567890123456\r\n", 15, true},
    };
    for (const Case &c : cases) {
        const std::string body(c.body);
        // All at once, then byte by byte: the same answer.
        for (size_t step : {body.size(), size_t{1}}) {
            quib::ChunkScanner s;
            size_t used = 0;
            for (size_t at = 0; at < body.size() && !s.done() && !s.failed(); at += step) {
                const size_t n = std::min(step, body.size() - at);
                const size_t took = s.feed(body.data() + at, n);
                used += took;
                // Taking less than offered means the scanner has stopped inside this piece, so the
                // rest is not offered again.
                if (took < n) break;
            }
            EXPECT_EQ(s.failed(), c.failed) << c.body << " step " << step;
            if (c.failed) continue;
            EXPECT_EQ(s.done(), c.end != kOpen) << c.body << " step " << step;
            if (c.end != kOpen) {
                EXPECT_EQ(used, c.end) << c.body << " step " << step;
            }
        }
    }
}
