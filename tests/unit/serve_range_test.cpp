// Range arithmetic of partial answers and the loader's pacing thresholds.
#include <gtest/gtest.h>

#include "cache/pacing.h"
#include "cache/serve_range.h"

using quib::engine::plan_range;

TEST(ServeRange, PlansOfCompleteBody) {
    struct Case {
        // The end is inclusive, so 100 to 199 gives 199 - 100 + 1 = 100 bytes, and -1 stands for
        // no end.
        int from, to, total;
        int start, length;
        // The second number is start + length - 1. An empty result therefore shows an end one
        // below its start: 1000 + 0 - 1 = 999, and for an empty body 0 + 0 - 1 = -1, hence the
        // double dash.
        const char *content_range;
    } cases[] = {
        {100, -1, 1000, 100, 900, "bytes 100-999/1000"},
        {100, 199, 1000, 100, 100, "bytes 100-199/1000"},
        {0, 0, 1000, 0, 1, "bytes 0-0/1000"},
        {5000, -1, 1000, 1000, 0, "bytes 1000-999/1000"},   // start lowered to the size
        {100, 5000, 1000, 100, 900, "bytes 100-999/1000"},  // end beyond: the remainder
        {500, 100, 1000, 500, 500, "bytes 500-999/1000"},   // end before start: no bound
        {0, -1, 0, 0, 0, "bytes 0--1/0"},
    };
    for (const Case &c : cases) {
        const auto p = plan_range(c.from, c.to, c.total);
        EXPECT_EQ(p.start, c.start) << c.from << "-" << c.to;
        EXPECT_EQ(p.length, c.length) << c.from << "-" << c.to;
        EXPECT_GE(p.length, 0);
        EXPECT_EQ(p.content_range, c.content_range);
    }
}

TEST(ServeRange, PlansOfAStoredPiece) {
    // Bytes 600-699 of 1000 out of a piece whose chain begins at byte 500.
    const auto p = quib::engine::plan_piece(600, 699, 1000, 100);
    EXPECT_EQ(p.start, 600);
    EXPECT_EQ(p.chain_start, 100);
    EXPECT_EQ(p.length, 100);
    EXPECT_EQ(p.total, 1000);
    EXPECT_TRUE(p.bounded);
    EXPECT_EQ(p.content_range, "bytes 600-699/1000");
    const auto tail = quib::engine::plan_piece(900, 999, 1000, 0);
    EXPECT_FALSE(tail.bounded);
    EXPECT_EQ(tail.content_range, "bytes 900-999/1000");
    // A complete body's plan starts its chain where the range starts.
    EXPECT_EQ(plan_range(100, 199, 1000).chain_start, 100);
}

TEST(ServePacing, Thresholds) {
    using namespace quib::engine;
    // Each group of checks begins just below its first threshold, where the delay is still 0. The
    // loader's second argument matters at 450, where true gives the shorter delay.
    EXPECT_EQ(loader_delay_ms(74, true), 0);
    EXPECT_EQ(loader_delay_ms(75, true), 250);
    EXPECT_EQ(loader_delay_ms(95, false), 500);
    EXPECT_EQ(loader_delay_ms(450, true), 2000);
    EXPECT_EQ(loader_delay_ms(450, false), 3000);
    EXPECT_EQ(client_group_delay_ms(49), 0);
    EXPECT_EQ(client_group_delay_ms(50), 100);
    EXPECT_EQ(client_group_delay_ms(96), 200);
    EXPECT_EQ(client_group_delay_ms(900), 5000);
    EXPECT_EQ(client_session_delay_ms(84), 0);
    EXPECT_EQ(client_session_delay_ms(90), 2);
    EXPECT_EQ(client_session_delay_ms(99), 5);
    EXPECT_EQ(client_session_delay_ms(200), 2000);
}
