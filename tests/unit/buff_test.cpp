// Byte buffers, buffer chains and the allocator.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "quib/log.h"
#include "quib/util.h"
#include "util/buff.h"
#include "util/raii.h"

using quib::BuffChain;
using quib::round64;

namespace {

// Joins the used bytes of each buffer. The length comes from `used`, since `size` also covers room
// not yet filled.
std::string chain_text(const buff *b) {
    std::string s;
    for (; b; b = b->next) s.append(b->data, b->used);
    return s;
}

// Runs through 26 consecutive characters from `first` and starts over. Different starts let the
// tests tell earlier bytes from appended ones.
std::string pattern(int n, char first = 'a') {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
    return s;
}

}  // namespace

// A multiple of 64 moves up to the next one, so 64 gives 128. The largest accepted input is
// INT_MAX - 64, which gives 2147483584; one more is itself a multiple of 64, and its next step,
// 2147483648, no longer fits an int.
TEST(Round64, AlwaysStrictlyAboveAndOverflowRefused) {
    struct { int n, want; } cases[] = {
        {0, 64}, {1, 64}, {63, 64}, {64, 128}, {65, 128}, {127, 128}, {128, 192},
        {INT_MAX - 64, (INT_MAX - 64) / 64 * 64 + 64}, {INT_MAX - 63, -1}, {-1, -1},
    };
    for (auto c : cases) EXPECT_EQ(round64(c.n), c.want) << c.n;
}

TEST(AllocBuff, SizesAndRefusals) {
    EXPECT_EQ(alloc_buff(0), nullptr);
    EXPECT_EQ(alloc_buff(-5), nullptr);
    BuffChain b(alloc_buff(10));
    ASSERT_NE(b, nullptr);
    // The requested size is kept as it is; rounding to 64 happens when a buffer grows.
    EXPECT_EQ(b->size, 10);
    EXPECT_EQ(b->used, 0);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_NE(b->data, nullptr);
}

// Growth rounds the total needed, not the appended part: 60 + 10 = 70 gives 128. With 60 + 4 = 64
// the bytes just fit, so round64, which would give 128, must not come into play.
TEST(AttachData, GrowthFollowsRound64AndKeepsContent) {
    struct Case { int first_alloc, prefill, append, want_size; } cases[] = {
        {0, 0, 1, 64},     // empty buff: round64(1)
        {0, 0, 64, 128},   // empty buff: round64(64)
        {64, 60, 10, 128}, // 60 of 64 used, 10 more: reallocated
        {64, 60, 4, 64},   // exact fit stays in place
        {10, 0, 200, 256},
    };
    for (const Case &c : cases) {
        // alloc_buff refuses 0, so the empty buffer is a zeroed struct with null data, for which
        // attach_data has to make the first allocation.
        buff *raw = c.first_alloc ? alloc_buff(c.first_alloc)
                                  : static_cast<buff *>(calloc(1, sizeof(buff)));
        BuffChain b(raw);
        const std::string pre = pattern(c.prefill, 'A');
        if (c.prefill) {
            memcpy(b->data, pre.data(), c.prefill);
            // The bytes were copied in by hand, so `used` has to be set by hand; attach_data
            // appends at that offset.
            b->used = c.prefill;
        }
        const std::string add = pattern(c.append);
        ASSERT_EQ(attach_data(add.data(), c.append, b.get()), 0);
        EXPECT_EQ(b->size, c.want_size) << c.prefill << "+" << c.append;
        EXPECT_EQ(b->used, c.prefill + c.append);
        EXPECT_EQ(std::string(b->data, b->used), pre + add);
    }
}

TEST(AttachData, RefusesEmptyAndOverflowingAppends) {
    BuffChain b(alloc_buff(64));
    EXPECT_EQ(attach_data("x", 0, b.get()), -1);
    EXPECT_EQ(attach_data("x", -3, b.get()), -1);
    EXPECT_EQ(b->used, 0);
    // A length that would overflow the int sizes must fail and leave the
    // buffer untouched instead of wrapping around.
    buff fake{nullptr, INT_MAX - 10, INT_MAX - 10, b->data};
    // INT_MAX - 10 + 16 is 6 beyond the int range. The refusal has to come before any copying or
    // reallocation, because `fake` only borrows the 64 bytes that `b` owns.
    EXPECT_EQ(attach_data("0123456789abcdef", 16, &fake), -1);
    EXPECT_EQ(fake.used, INT_MAX - 10);
    EXPECT_EQ(fake.size, INT_MAX - 10);
    EXPECT_EQ(fake.data, b->data);
}

// `hot` is the buffer being filled, passed by address so that the call can move it on to a buffer
// it adds. Bytes already stored keep their address, which attach_data does not promise when it
// grows.
TEST(StoreInHotChain, SpillsIntoNewHotBufferWithoutMovingBytes) {
    BuffChain chain(alloc_buff(64));
    buff *hot = chain.get();
    const std::string first = pattern(34, 'A');
    ASSERT_EQ(store_in_hot_chain(first.data(), 34, &hot), 0);
    // 34 bytes fit into 64, so no buffer is added.
    ASSERT_EQ(hot, chain.get());
    const char *old_data = chain->data;

    const std::string body = pattern(100);
    ASSERT_EQ(store_in_hot_chain(body.data(), 100, &hot), 0);
    EXPECT_EQ(chain->used, 64);            // 30 free bytes filled
    EXPECT_EQ(chain->data, old_data);      // never reallocated
    ASSERT_EQ(chain->next, hot);
    EXPECT_EQ(hot->size, 128);             // round64(70)
    EXPECT_EQ(hot->used, 70);
    EXPECT_EQ(chain_text(chain.get()), first + body);
    EXPECT_EQ(chain_size(chain.get()), 134);

    // Exact fit into the remaining room keeps the hot buffer.
    const std::string fill = pattern(58, 'K');
    ASSERT_EQ(store_in_hot_chain(fill.data(), 58, &hot), 0);
    EXPECT_EQ(hot, chain->next);
    EXPECT_EQ(hot->used, 128);
    // Storing nothing succeeds here, whereas attach_data returns -1 for a zero length.
    EXPECT_EQ(store_in_hot_chain("x", 0, &hot), 0);
    EXPECT_EQ(chain_size(chain.get()), 192);
}

// A null `hot` and a `hot` that points to null are both refused, as is a negative size, which must
// leave the buffer as it was.
TEST(StoreInHotChain, RefusesMissingHotAndNegativeSize) {
    buff *none = nullptr;
    EXPECT_EQ(store_in_hot_chain("abc", 3, &none), -1);
    EXPECT_EQ(store_in_hot_chain("abc", 3, nullptr), -1);
    BuffChain chain(alloc_buff(8));
    buff *hot = chain.get();
    EXPECT_EQ(store_in_hot_chain("abc", -1, &hot), -1);
    EXPECT_EQ(chain->used, 0);
}

TEST(ChainSize, EmptyChainIsZero) {
    EXPECT_EQ(chain_size(nullptr), 0);
    free_chain(nullptr);
}

// The statement runs in a child process, so the log settings it changes do not reach the other
// tests. The parent checks the exit status first and then reads the file the child left.
TEST(XmallocDeathTest, NegativeSizeIsLoggedFlushedAndEndsWithStatusOne) {
    char dir[] = "/tmp/buff_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/debug.log";
    // The child logs into a buffered debug log: the line must still reach the
    // file, so the exit path has to flush it.
    EXPECT_EXIT(
        {
            init_log_file(&debug_log);
            open_log_file(&debug_log, path.c_str(), 1);
            verbosity_level |= LOG_DBG;
            xmalloc(-1, "buff_test(): 1");
        },
        ::testing::ExitedWithCode(1), "");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("xmalloc(): Alloc -1 for buff_test(): 1\n"), std::string::npos)
        << text.str();
    // The log has to go first, as rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Xmalloc, PlainAllocation) {
    void *p = xmalloc(16, "buff_test(): 2");
    ASSERT_NE(p, nullptr);
    // Writes the whole block, so that a memory checker would notice one that is too short.
    memset(p, 0, 16);
    xfree(p);
    xfree(nullptr);
}
