// The server clock: server_time raises global_sec_timer and never lowers it;
// the once-a-second tick sets it even backwards.
#include <time.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/clock.h"
#include "quib/util.h"

namespace {

// Sets the shared global_sec_timer to a known value in each test, lets server_time or clock_sync
// act on it, and compares the readings. The last test does so from several threads at once.
// Comparisons with the real time allow one second, since the second can change between two calls.
TEST(Clock, ServerTimeRaisesTheClock)
{
    global_sec_timer = 1000;
    time_t t = 0;
    time_t now = server_time(&t);
    EXPECT_EQ(now, t);
    EXPECT_GE(now, time(nullptr) - 1);
    EXPECT_EQ(global_sec_timer, now);
    EXPECT_EQ(quib::clock_now(), now);
    EXPECT_EQ(server_time(nullptr) >= now, true);
}

TEST(Clock, ServerTimeNeverLowersButTheTickDoes)
{
    // So far ahead that real time cannot catch up during the test.
    time_t future = time(nullptr) + 100000;
    global_sec_timer = future;
    time_t now = server_time(nullptr);
    EXPECT_LT(now, future);
    EXPECT_EQ(global_sec_timer, future);
    EXPECT_EQ(quib::clock_sync(), global_sec_timer);
    EXPECT_LT(global_sec_timer, future);
}

TEST(Clock, RacingReadersAndWritersEndAtTheLatestTime)
{
    // Starting at zero makes the threads compete to raise it; each checks its own readings.
    global_sec_timer = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            time_t last = 0;
            for (int n = 0; n < 20000; ++n) {
                server_time(nullptr);
                time_t seen = quib::clock_now();
                EXPECT_GE(seen, last);                 // never goes backwards
                last = seen;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_GE(global_sec_timer, time(nullptr) - 1);
}

}  // namespace
