// Bounded blocking queue: order, would-block answers, blocking hand-over and
// unusable queues.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "quib/util.h"

namespace {

// The tests pass small numbers as pointers; the queue hands them over without following them, so
// they need not point to anything.
void *item(uintptr_t n) { return reinterpret_cast<void *>(n); }

struct Queue {
    dataq q;
    explicit Queue(int capacity) { EXPECT_EQ(dataq_create(&q, capacity), 0); }
    ~Queue() { dataq_destroy(&q); }
};

// Waits (bounded) until a caller is blocked in the queue, as counted by
// *field; true when one is.
bool wait_until_blocked(dataq *q, const int *field) {
    for (int i = 0; i < 2000; ++i) {
        // The counter belongs to the other thread too, so it is read under the queue's lock. The
        // lock is released before the sleep, or the caller being awaited could not get in to
        // block.
        pthread_mutex_lock(&q->lock);
        const int waiting = *field;
        pthread_mutex_unlock(&q->lock);
        if (waiting) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

// Rounds put 1, 2 or 3 items and take them out again, so the 3 slots are never exceeded and no put
// blocks. Ten rounds move 19 items. Odd rounds use the blocking take and even ones the no-wait
// form, as both must keep the order.
TEST(Dataq, OrderKeptAcrossWrapAround) {
    Queue w(3);
    uintptr_t next_in = 1, next_out = 1;
    // Interleave puts and takes so both indexes wrap several times.
    for (int round = 0; round < 10; ++round) {
        const int puts = 1 + round % 3;
        for (int i = 0; i < puts; ++i) ASSERT_EQ(dataq_enqueue(&w.q, item(next_in++)), 0);
        for (int i = 0; i < puts; ++i) {
            void *got = nullptr;
            ASSERT_EQ(round % 2 ? dataq_dequeue(&w.q, &got) : dataq_dequeue_no_wait(&w.q, &got), 0);
            EXPECT_EQ(got, item(next_out++));
        }
    }
    EXPECT_EQ(w.q.count, 0);
}

TEST(Dataq, NoWaitFormsReportWouldBlockAndLeaveQueueAlone) {
    Queue w(2);
    void *got = item(99);
    EXPECT_EQ(dataq_dequeue_no_wait(&w.q, &got), EWOULDBLOCK);
    // A refused take must leave the caller's variable as it was.
    EXPECT_EQ(got, item(99));
    ASSERT_EQ(dataq_enqueue_no_wait(&w.q, item(1)), 0);
    ASSERT_EQ(dataq_enqueue_no_wait(&w.q, item(2)), 0);
    // Remembered to show that the refused put below moves neither index.
    const int put = w.q.put, take = w.q.take;
    EXPECT_EQ(dataq_enqueue_no_wait(&w.q, item(3)), EWOULDBLOCK);
    EXPECT_EQ(w.q.count, 2);
    EXPECT_EQ(w.q.put, put);
    EXPECT_EQ(w.q.take, take);
    ASSERT_EQ(dataq_dequeue_no_wait(&w.q, &got), 0);
    EXPECT_EQ(got, item(1));
    ASSERT_EQ(dataq_dequeue_no_wait(&w.q, &got), 0);
    EXPECT_EQ(got, item(2));
}

TEST(Dataq, BlockedProducerContinuesWhenOneItemIsTaken) {
    Queue w(1);
    ASSERT_EQ(dataq_enqueue(&w.q, item(1)), 0);
    std::thread producer([&] { EXPECT_EQ(dataq_enqueue(&w.q, item(2)), 0); });
    // Without this wait the take below could run before the producer arrives, and its put would
    // then find room and never block.
    EXPECT_TRUE(wait_until_blocked(&w.q, &w.q.waiting_writers));
    void *got = nullptr;
    ASSERT_EQ(dataq_dequeue(&w.q, &got), 0);
    EXPECT_EQ(got, item(1));
    producer.join();
    ASSERT_EQ(dataq_dequeue(&w.q, &got), 0);
    EXPECT_EQ(got, item(2));
}

// Each producer sends 1 to 5000, so the sum must be 2 * (5000 * 5001 / 2) = 25005000; a lost or
// doubled item would change it. The queue holds 4 items at most, so both sides have to keep pace.
// sum needs no lock: the consumer alone writes it, and it is read after the join.
TEST(Dataq, ProducersAndConsumersHandOverEverything) {
    Queue w(4);
    constexpr int kEach = 5000;
    uintptr_t sum = 0;
    std::thread consumer([&] {
        for (int i = 0; i < 2 * kEach; ++i) {
            void *got = nullptr;
            ASSERT_EQ(dataq_dequeue(&w.q, &got), 0);
            sum += reinterpret_cast<uintptr_t>(got);
        }
    });
    std::thread p1([&] { for (int i = 1; i <= kEach; ++i) dataq_enqueue(&w.q, item(i)); });
    std::thread p2([&] { for (int i = 1; i <= kEach; ++i) dataq_enqueue(&w.q, item(i)); });
    p1.join();
    p2.join();
    consumer.join();
    EXPECT_EQ(sum, static_cast<uintptr_t>(kEach) * (kEach + 1));
}

TEST(Dataq, UnusableQueuesGiveInvalidArgument) {
    dataq never;
    // Zeroed memory stands for a queue that was never created; it must be refused, not taken for
    // an empty one.
    memset(&never, 0, sizeof(never));
    dataq failed;
    memset(&failed, 0, sizeof(failed));
    EXPECT_EQ(dataq_create(&failed, 0), EINVAL);   // creation refused
    EXPECT_EQ(failed.marker, -1);
    EXPECT_EQ(dataq_create(nullptr, 4), EINVAL);
    dataq destroyed;
    ASSERT_EQ(dataq_create(&destroyed, 2), 0);
    ASSERT_EQ(dataq_destroy(&destroyed), 0);
    EXPECT_EQ(destroyed.marker, -1);
    EXPECT_EQ(destroyed.ring, nullptr);
    // One table for three states: never created, creation refused and already destroyed. Each
    // operation, a further destroy included, answers EINVAL and leaves the output variable alone.
    for (dataq *q : {&never, &failed, &destroyed}) {
        void *got = item(7);
        EXPECT_EQ(dataq_enqueue(q, item(1)), EINVAL);
        EXPECT_EQ(dataq_enqueue_no_wait(q, item(1)), EINVAL);
        EXPECT_EQ(dataq_dequeue(q, &got), EINVAL);
        EXPECT_EQ(dataq_dequeue_no_wait(q, &got), EINVAL);
        EXPECT_EQ(dataq_destroy(q), EINVAL);
        EXPECT_EQ(got, item(7));
    }
}

TEST(Dataq, DestroyReleasesBlockedCallers) {
    dataq q;
    ASSERT_EQ(dataq_create(&q, 1), 0);
    std::thread reader([&] {
        void *got = nullptr;
        EXPECT_EQ(dataq_dequeue(&q, &got), EINVAL);
    });
    // The reader must already be blocked here. If it came after the destroy, it would get EINVAL
    // from the marker check and prove nothing about waking a sleeper.
    EXPECT_TRUE(wait_until_blocked(&q, &q.waiting_readers));
    EXPECT_EQ(dataq_destroy(&q), 0);
    // The reader still refers to q, a local variable, so it has to finish before the test returns.
    reader.join();
    EXPECT_EQ(q.marker, -1);
}
