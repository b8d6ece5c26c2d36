// Lookups of one name shared by concurrent callers, and failures remembered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dns/shared_lookup.h"

namespace {

using quib::dns::LookupResult;
using quib::dns::shared_lookup;
using Clock = std::chrono::steady_clock;

TEST(SharedLookup, ConcurrentCallersShareOneLookup) {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    // Keeps the first lookup running until release is set, so that the other callers find it
    // unfinished.
    auto slow = [&] {
        ++calls;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LookupResult r;
        r.found = true;
        r.address[0] = 10;
        return r;
    };
    std::vector<std::thread> callers;
    std::atomic<int> found{0};
    for (int i = 0; i < 20; ++i)
        callers.emplace_back([&] {
            if (shared_lookup("A shared.test", 30, Clock::now() + std::chrono::seconds(10), slow).found) ++found;
        });
    // Gives the 20 threads time to arrive at the running lookup before it may end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    for (std::thread &t : callers) t.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(found.load(), 20);
}

TEST(SharedLookup, FailureRememberedForItsTime) {
    int calls = 0;
    auto failing = [&] {
        ++calls;
        return LookupResult{};
    };
    const auto until = Clock::now() + std::chrono::seconds(5);
    EXPECT_FALSE(shared_lookup("A dead.test", 30, until, failing).found);
    // Answered from the remembered failure within its 30 seconds: the callback doesn't run and
    // calls stays at 1.
    EXPECT_FALSE(shared_lookup("A dead.test", 30, until, failing).found);
    EXPECT_EQ(calls, 1);
    // Without a negative time every failure is asked again.
    EXPECT_FALSE(shared_lookup("A dead-again.test", 0, until, failing).found);
    // With a time of 0 both calls ran the callback, 1 + 2 = 3.
    EXPECT_FALSE(shared_lookup("A dead-again.test", 0, until, failing).found);
    EXPECT_EQ(calls, 3);
    // Drops the remembered failure before its time is up, so the same name is looked up a fourth
    // time.
    quib::dns::forget_failed_lookups();
    EXPECT_FALSE(shared_lookup("A dead.test", 30, until, failing).found);
    EXPECT_EQ(calls, 4);
}

TEST(SharedLookup, WaiterGivesUpAtItsDeadline) {
    std::atomic<bool> release{false};
    std::thread owner([&] {
        shared_lookup("A stuck.test", 0, Clock::now() + std::chrono::seconds(10), [&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return LookupResult{};
        });
    });
    // Lets the owner start first; the call below must find its lookup under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    // This callback would succeed at once, so a result that isn't found shows that the caller
    // waited for the owner and never ran its own.
    EXPECT_FALSE(shared_lookup("A stuck.test", 0, start + std::chrono::milliseconds(100), [] {
        return LookupResult{true, {}};
    }).found);
    // Generous for a slow machine, yet well below the owner's 10 seconds.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // The owner's callback loops until this is set, so it must come before the join.
    release = true;
    owner.join();
}

}  // namespace
