// The index module's key order and its cache-size setting, linked from the
// plug-in's own pieces.
#include <gtest/gtest.h>

#include "key_order.h"

TEST(BerkeleyDbKeys, ShorterFirstThenBytewise) {
    EXPECT_LT(qbdb::compare_keys("b", 1, "ab", 2), 0);
    EXPECT_GT(qbdb::compare_keys("ab", 2, "b", 1), 0);
    EXPECT_LT(qbdb::compare_keys("aa", 2, "ab", 2), 0);
    EXPECT_EQ(qbdb::compare_keys("h/:80", 5, "h/:80", 5), 0);
    EXPECT_EQ(qbdb::compare_keys("", 0, "", 0), 0);
    EXPECT_GT(qbdb::compare_keys("\xff", 1, "a", 1), 0);  // bytes are unsigned
}

TEST(BerkeleyDbKeys, CacheSizeSuffixes) {
    struct { const char *text; long long want; } cases[] = {
        {"8m", 8388608}, {"2k", 2048}, {"1g", 1073741824}, {"3", 3},
        {"4M", 4194304}, {"1K", 1024}, {"", 0}, {"-5", 0}, {"junk", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(qbdb::parse_cache_size(c.text), c.want) << c.text;
}
