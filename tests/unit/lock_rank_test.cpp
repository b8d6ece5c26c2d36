// The lock order check of debug builds: a lock taken below the rank of one
// already held aborts with both names; the written order passes.
#include <gtest/gtest.h>

#include <pthread.h>

#include <vector>

#include "util/lock_rank.h"
#include "util/raii.h"

namespace {

using quib::LockRank;

// Two records as the core makes them: locks named with their ranks.
struct Ranked {
    quib_mutex_t row = PTHREAD_MUTEX_INITIALIZER;
    quib_mutex_t obj = PTHREAD_MUTEX_INITIALIZER;
    quib_rwlock_t config = PTHREAD_RWLOCK_INITIALIZER;
    quib_rwlock_t index = PTHREAD_RWLOCK_INITIALIZER;
    Ranked() {
        quib::name_lock(&row, LockRank::url_row);
        quib::name_lock(&obj, LockRank::obj);
        quib::name_lock(&config, LockRank::config);
        quib::name_lock(&index, LockRank::storage_index);
    }
    ~Ranked() {
        for (const void *l : {static_cast<const void *>(&row), static_cast<const void *>(&obj),
                              static_cast<const void *>(&config), static_cast<const void *>(&index)})
            quib::forget_lock(l);
    }
};

class LockRankTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quib::lock_ranks_checked) GTEST_SKIP() << "the lock order is checked in debug builds only";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    Ranked locks;
};

TEST_F(LockRankTest, WrittenOrderPasses) {
    quib::ReadGuard config(locks.config);
    quib::ReadGuard again(locks.config);  // config_lock prefers readers
    quib::WriteGuard index(locks.index);
    quib::MutexGuard row(locks.row);
    quib::MutexGuard obj(locks.obj);
    EXPECT_TRUE(obj.locked());
    obj.unlock();
    row.unlock();
    // What was let go may be taken again in any order it allows.
    quib::MutexGuard obj_again(locks.obj);
    EXPECT_TRUE(obj_again.locked());
}

TEST_F(LockRankTest, LowerRankAfterHigherAborts) {
    EXPECT_DEATH(
        {
            quib::MutexGuard obj(locks.obj);
            quib::MutexGuard row(locks.row);
        },
        "lock order: taking url_row \\(rank [0-9]+\\) while holding obj \\(rank [0-9]+\\)");
    EXPECT_DEATH(
        {
            quib::MutexGuard row(locks.row);
            quib::ReadGuard config(locks.config);
        },
        "taking config .* while holding url_row");
}

TEST_F(LockRankTest, SameLockTwiceAborts) {
    // The storage index prefers writers: a second read lock can wait
    // behind a writer that waits for the first.
    EXPECT_DEATH(
        {
            quib::ReadGuard a(locks.index);
            quib::ReadGuard b(locks.index);
        },
        "taking storage_index .* while holding storage_index .* again: the same lock");
}

TEST_F(LockRankTest, ReleasedLocksLeaveTheOrder) {
    {
        quib::MutexGuard obj(locks.obj);
    }
    // obj is no longer held: taking the row is fine.
    quib::MutexGuard row(locks.row);
    quib::MutexGuard obj(locks.obj);
    EXPECT_TRUE(row.locked() && obj.locked());
}

TEST_F(LockRankTest, SecondRoleRankGivenAtTheGuard) {
    // A child object's lock taken under its parent's decision lock.
    quib_mutex_t decision = PTHREAD_MUTEX_INITIALIZER;
    quib::name_lock(&decision, LockRank::obj_decision);
    {
        quib::MutexGuard d(decision);
        quib::MutexGuard child(locks.obj, LockRank::obj_child);
        EXPECT_TRUE(child.locked());
    }
    EXPECT_DEATH(
        {
            quib::MutexGuard d(decision);
            quib::MutexGuard child(locks.obj);
        },
        "taking obj .* while holding obj_decision");
    quib::forget_lock(&decision);
}

TEST_F(LockRankTest, TryLockIsNotCheckedButCounts) {
    // A try lock cannot wait, so it may break the order; what is taken
    // under it is checked against it.
    quib::MutexGuard obj(locks.obj);
    quib::MutexGuard row(locks.row, pthread_mutex_trylock(&locks.row));
    ASSERT_TRUE(row.locked());
    obj.unlock();
    EXPECT_DEATH({ quib::ReadGuard config(locks.config); }, "taking config .* while holding url_row");
}

TEST_F(LockRankTest, OwnMutexCarriesItsRank) {
    quib::Mutex leaf(LockRank::dataq);
    {
        quib::MutexGuard row(locks.row);
        quib::MutexGuard l(leaf);
        EXPECT_TRUE(l.locked());
    }
    EXPECT_DEATH(
        {
            quib::MutexGuard l(leaf);
            quib::MutexGuard row(locks.row);
        },
        "taking url_row .* while holding dataq");
}

TEST_F(LockRankTest, ConfigReadAgainUnderAnyLock) {
    // The resolver reads the settings again under a row lock of a caller
    // that read them first: a reader-preferring lock cannot make it wait.
    quib::ReadGuard config(locks.config);
    quib::MutexGuard row(locks.row);
    quib::ReadGuard again(locks.config);
    EXPECT_TRUE(again.locked());
}

TEST_F(LockRankTest, ManyLocksKeepTheirRanks) {
    // Records come and go by the thousand: names survive the others'
    // forgetting, and a forgotten lock is unranked (never checked).
    std::vector<quib_mutex_t> many(20000);
    for (auto &m : many) pthread_mutex_init(&m, nullptr);
    for (size_t i = 0; i < many.size(); ++i) quib::name_lock(&many[i], LockRank::url_row);
    for (size_t i = 0; i < many.size(); i += 3) quib::forget_lock(&many[i]);
    for (size_t i = 0; i < many.size(); ++i) {
        if (i % 3 == 0) {
            quib::MutexGuard obj(locks.obj);
            quib::MutexGuard unranked(many[i]);
            EXPECT_TRUE(unranked.locked());
        } else {
            quib::MutexGuard row(many[i]);
            quib::MutexGuard obj(locks.obj);
            EXPECT_TRUE(row.locked() && obj.locked());
        }
    }
    EXPECT_DEATH(
        {
            quib::MutexGuard obj(locks.obj);
            quib::MutexGuard row(many[1]);
        },
        "taking url_row .* while holding obj");
    for (auto &m : many) quib::forget_lock(&m);
}

TEST(LockRankNames, EveryRankHasItsName) {
    EXPECT_STREQ(quib::lock_rank_name(LockRank::config), "config");
    EXPECT_STREQ(quib::lock_rank_name(LockRank::dataq), "dataq");
    EXPECT_STREQ(quib::lock_rank_name(LockRank::count_), "?");
}

}  // namespace
