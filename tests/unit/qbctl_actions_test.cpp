// The control plug-in's flag commands: each returns once the server acted,
// and flushes running at the same time give the low mark back intact.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include "actions.h"
#include "quib/quib.h"

namespace {

std::atomic<int> passes{0};
std::atomic<int> mark_seen_in_pass{-1};
std::atomic<int> set_mark_during_pass{0};

}  // namespace

// Takes the place of the core's reclamation pass in this test program.
extern "C" void flush_mem_cache(void) {
    mark_seen_in_pass.store(std::atomic_ref<int>(lo_mark_val).load());
    if (int m = set_mark_during_pass.exchange(0)) std::atomic_ref<int>(lo_mark_val).store(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    passes++;
}

namespace {

bool eventually(const std::function<bool()> &cond, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Flush, RunsWithTheMarkAtZeroAndConcurrentFlushesKeepTheMark) {
    lo_mark_val = 4242;
    passes = 0;
    std::thread a(qbctl::flush_memory), b(qbctl::flush_memory), c(qbctl::flush_memory);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(passes.load(), 3);
    EXPECT_EQ(mark_seen_in_pass.load(), 0);
    EXPECT_EQ(lo_mark_val, 4242);
}

TEST(Flush, AMarkSetDuringThePassStays) {
    lo_mark_val = 100;
    set_mark_during_pass = 777;  // as a reconfiguration would
    qbctl::flush_memory();
    EXPECT_EQ(lo_mark_val, 777);
}

TEST(FlagCommands, ReconfigureReturnsAfterTheNextReading) {
    huped = 0;
    skip_check = 0;
    std::atomic<bool> returned{false};
    std::thread t([&] {
        qbctl::reconfigure_and_wait(true);
        returned = true;
    });
    ASSERT_TRUE(eventually([] { return std::atomic_ref<int>(huped).load() == 1; }));
    EXPECT_EQ(std::atomic_ref<int>(skip_check).load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load()) << "returned before the configuration was read";
    qbctl::note_configuration_read();
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 2000));
    t.join();
    huped = 0;
    skip_check = 0;
}

TEST(FlagCommands, RotateReturnsOnceTheMainLoopClearedTheFlag) {
    logrotate = 0;
    std::atomic<bool> returned{false};
    std::thread t([&] {
        qbctl::rotate_and_wait();
        returned = true;
    });
    ASSERT_TRUE(eventually([] { return std::atomic_ref<int>(logrotate).load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());
    std::atomic_ref<int>(logrotate).store(0);
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 2000));
    t.join();
}

TEST(FlagCommands, VerbosityIsStoredAtOnce) {
    verbosity_level = DEFAULT_VERBOSITY;
    const uint32_t now = qbctl::change_verbosity("Ac");
    EXPECT_EQ(now, uint32_t(LOG_SEVERE | LOG_PRINT | LOG_NOTICE));
    EXPECT_EQ(verbosity_level, uint32_t(LOG_SEVERE | LOG_PRINT | LOG_NOTICE));
    verbosity_level = DEFAULT_VERBOSITY;
}

}  // namespace
