// Work queue: bounded parallelism, FIFO waiting, idle expiry and refusal of
// uninitialised queues.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/workq.h"
#include "quib/util.h"

namespace {

using namespace std::chrono_literals;

// Shared by the engine calls of one test: counts running and finished items
// and holds them at a gate until the test opens it.
struct Probe {
    std::mutex m;
    std::condition_variable cv;
    int running = 0, max_running = 0, done = 0;
    bool gate_open = false;

    template <typename P> bool wait_for(P pred) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, 5s, pred);
    }
};

struct Job {
    Probe *probe;
};

void gated_engine(void *data) {
    auto *job = static_cast<Job *>(data);
    Probe &p = *job->probe;
    std::unique_lock<std::mutex> lk(p.m);
    p.running++;
    p.max_running = std::max(p.max_running, p.running);
    p.cv.notify_all();
    p.cv.wait(lk, [&] { return p.gate_open; });
    p.running--;
    p.done++;
    p.cv.notify_all();
    lk.unlock();
    delete job;  // the data belongs to the engine
}

int workers(workq *wq) {
    pthread_mutex_lock(&wq->mutex);
    const int n = wq->counter;
    pthread_mutex_unlock(&wq->mutex);
    return n;
}

// Workers are detached: the queue must outlive them, so every test waits
// until the last one has ended through idleness.
bool all_workers_gone(workq *wq) {
    for (int i = 0; i < 5000; ++i) {
        if (workers(wq) == 0) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class Workq : public ::testing::Test {
protected:
    // Bounded (2 s): until a worker has finished and waits for the next item.
    void wait_for_an_idle_worker() {
        for (int i = 0; i < 2000; ++i) {
            pthread_mutex_lock(&wq.mutex);
            const int idle = wq.idle;
            pthread_mutex_unlock(&wq.mutex);
            if (idle) return;
            std::this_thread::sleep_for(1ms);
        }
    }

    void SetUp() override {
        quib::set_workq_idle_limit_ms(50);
        memset(&wq, 0, sizeof(wq));
    }
    void TearDown() override {
        EXPECT_TRUE(all_workers_gone(&wq));
        quib::set_workq_idle_limit_ms(quib::kWorkqIdleLimitMs);
    }
    workq wq;
    Probe probe;
};

}  // namespace

TEST_F(Workq, ThirdItemWaitsForAFreeWorker) {
    ASSERT_EQ(workq_init(&wq, 2, gated_engine), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(workq_add(&wq, new Job{&probe}), 0);
    ASSERT_TRUE(probe.wait_for([&] { return probe.running == 2; }));
    EXPECT_EQ(workers(&wq), 2);
    {
        // The third item stays queued while both workers are busy.
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> lk(probe.m);
        EXPECT_EQ(probe.running, 2);
        EXPECT_EQ(probe.done, 0);
    }
    pthread_mutex_lock(&wq.mutex);
    EXPECT_NE(wq.first, nullptr);
    EXPECT_EQ(wq.first, wq.last);
    pthread_mutex_unlock(&wq.mutex);
    EXPECT_TRUE(quib::workq_backlogged(&wq));  // at its limit: the item waits
    {
        std::lock_guard<std::mutex> lk(probe.m);
        probe.gate_open = true;
        probe.cv.notify_all();
    }
    ASSERT_TRUE(probe.wait_for([&] { return probe.done == 3; }));
    EXPECT_EQ(probe.max_running, 2);
    EXPECT_FALSE(quib::workq_backlogged(&wq));
}

TEST_F(Workq, ManyItemsAllServedWithinParallelism) {
    probe.gate_open = true;
    ASSERT_EQ(workq_init(&wq, 4, gated_engine), 0);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(workq_add(&wq, new Job{&probe}), 0);
    ASSERT_TRUE(probe.wait_for([&] { return probe.done == 500; }));
    EXPECT_LE(probe.max_running, 4);
    EXPECT_LE(workers(&wq), 4);
}

TEST_F(Workq, IdleWorkerEndsAndNextItemStartsANewOne) {
    probe.gate_open = true;
    ASSERT_EQ(workq_init(&wq, 3, gated_engine), 0);
    ASSERT_EQ(workq_add(&wq, new Job{&probe}), 0);
    ASSERT_TRUE(probe.wait_for([&] { return probe.done == 1; }));
    ASSERT_TRUE(all_workers_gone(&wq));
    ASSERT_EQ(workq_add(&wq, new Job{&probe}), 0);
    EXPECT_EQ(workers(&wq), 1);
    ASSERT_TRUE(probe.wait_for([&] { return probe.done == 2; }));
}

TEST_F(Workq, IdleWorkerIsReusedWithinTheLimit) {
    quib::set_workq_idle_limit_ms(5000);
    probe.gate_open = true;
    ASSERT_EQ(workq_init(&wq, 3, gated_engine), 0);
    ASSERT_EQ(workq_add(&wq, new Job{&probe}), 0);
    ASSERT_TRUE(probe.wait_for([&] { return probe.done == 1; }));
    // Wait until the worker is idle, then a new item goes to it.
    wait_for_an_idle_worker();
    ASSERT_EQ(workq_add(&wq, new Job{&probe}), 0);
    EXPECT_EQ(workers(&wq), 1);
    ASSERT_TRUE(probe.wait_for([&] { return probe.done == 2; }));
    // Let the reused worker go quickly: wake it after shortening the limit.
    quib::set_workq_idle_limit_ms(20);
    probe.gate_open = true;
    ASSERT_EQ(workq_add(&wq, new Job{&probe}), 0);
    ASSERT_TRUE(probe.wait_for([&] { return probe.done == 3; }));
}

TEST_F(Workq, UninitialisedQueueRefusesWithoutQueuing) {
    Job *job = new Job{&probe};
    EXPECT_EQ(workq_add(&wq, job), EINVAL);
    EXPECT_EQ(wq.first, nullptr);
    EXPECT_EQ(workq_add(nullptr, job), EINVAL);
    delete job;
    EXPECT_EQ(workq_init(&wq, 0, gated_engine), EINVAL);
    EXPECT_EQ(workq_init(&wq, 2, nullptr), EINVAL);
    EXPECT_EQ(wq.valid, 0u);
}

TEST_F(Workq, ItemsAddedBeforeAnIdleWorkerWakesEachGetAWorker) {
    quib::set_workq_idle_limit_ms(5000);
    ASSERT_EQ(workq_init(&wq, 4, gated_engine), 0);
    probe.gate_open = true;
    ASSERT_EQ(workq_add(&wq, new Job{&probe}), 0);
    ASSERT_TRUE(probe.wait_for([&] { return probe.done == 1; }));
    wait_for_an_idle_worker();
    {
        std::lock_guard<std::mutex> lk(probe.m);
        probe.gate_open = false;
    }
    // Two blocking items in a row while one worker idles: the second must
    // not wait behind the first.
    ASSERT_EQ(workq_add(&wq, new Job{&probe}), 0);
    ASSERT_EQ(workq_add(&wq, new Job{&probe}), 0);
    EXPECT_TRUE(probe.wait_for([&] { return probe.running == 2; }));
    quib::set_workq_idle_limit_ms(20);
    {
        std::lock_guard<std::mutex> lk(probe.m);
        probe.gate_open = true;
        probe.cv.notify_all();
    }
    ASSERT_TRUE(probe.wait_for([&] { return probe.done == 3; }));
}
