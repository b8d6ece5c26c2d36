// The waiter's judgement of takers held up in a request: the run state of
// real threads (one asleep on a condition, one spinning, one gone), and
// how many ready connections go to the pool for what it found.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/taker_stalls.h"

namespace {

using namespace std::chrono_literals;

pid_t my_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Polls until the state reads as wanted: a thread just started or just
// woken may take a moment to get where it is meant to be.
bool reads_as(pid_t tid, bool runnable) {
    for (int i = 0; i < 500; ++i) {
        if (quib::thread_runnable(tid) == runnable) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST(TakerStalls, TheCallingThreadRuns) { EXPECT_TRUE(quib::thread_runnable(my_tid())); }

TEST(TakerStalls, AThreadAsleepOnAConditionDoesNot) {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
        tid = my_tid();
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return go; });
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(reads_as(tid, false));
    {
        std::lock_guard<std::mutex> g(m);
        go = true;
    }
    cv.notify_one();
    t.join();
    // Gone: neither runnable nor an error.
    EXPECT_FALSE(quib::thread_runnable(tid));
}

TEST(TakerStalls, ASpinningThreadDoes) {
    std::atomic<bool> stop{false};
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
        tid = my_tid();
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(reads_as(tid, true));
    stop = true;
    t.join();
}

TEST(TakerStalls, HandOffs) {
    struct Case {
        quib::TakerStalls st;
        int cpus;
        int want;
    } cases[] = {
        {{0, 0, 0}, 2, 0},  // nobody held up
        {{1, 0, 1}, 2, 1},  // one asleep on its origin: its connections need another thread
        {{2, 0, 2}, 2, 2},  // asleep ones count however busy the CPUs are
        {{0, 1, 1}, 2, 0},  // preempted while the other runs: both CPUs busy
        {{0, 2, 0}, 2, 0},  // two long sends on two CPUs
        {{0, 3, 0}, 2, 0},  // more runnable than CPUs
        {{0, 1, 0}, 4, 1},  // one long send, three CPUs idle
        {{0, 3, 0}, 4, 1},  // one CPU left
        {{1, 1, 1}, 2, 1},  // the sleeper only
    };
    for (const Case &c : cases)
        EXPECT_EQ(quib::taker_hand_offs(c.st, c.cpus), c.want)
            << "blocked " << c.st.blocked << " runnable " << c.st.runnable << " moving " << c.st.moving
            << " cpus " << c.cpus;
}

}  // namespace
