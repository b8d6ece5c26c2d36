// Work queue: a FIFO of items served by up to `parallelism` detached worker
// threads, created on demand and ended after an idle period.
#include "core/workq.h"

#include <cerrno>
#include <ctime>
#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>

#include "quib/log.h"
#include "quib/util.h"
#include "util/raii.h"
#include "util/hot_mutex.h"
#include "util/record_check.h"

using quib::MutexGuard;

namespace {

// How long an idle worker of any queue waits before it ends; tests shorten it.
std::atomic<long> idle_limit_ms{quib::kWorkqIdleLimitMs};

// A queued item and its word: the queue links the items by their ABI
// record, which comes first.
struct QueuedItem {
    static constexpr const char *kRecordName = "workq_item";
    static constexpr uint32_t kRecordMagic = quib::kWorkqItemMagic;
    workq_item item;
    quib::RecordWord<kRecordMagic> word;
    const uint32_t *record_word() const { return word.word(); }
    static QueuedItem *of(workq_item *i) { return reinterpret_cast<QueuedItem *>(i); }
};
static_assert(std::is_standard_layout_v<QueuedItem> && offsetof(QueuedItem, item) == 0);

// The condition runs on the monotonic clock so that a change of the system
// time neither ends idle workers early nor keeps them for ever.
timespec deadline_after(long ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// More than the idle workers can take are queued (with `more` items yet
// to come); the lock is held.  An idle worker that was signalled but has
// not taken its item yet counts as taken.
bool queued_beyond_idle(const workq *wq, int more = 0) {
    int queued = more;
    for (const workq_item *i = wq->first; i && queued <= wq->idle; i = i->next) ++queued;
    return queued > wq->idle;
}

void run_engine(workq *wq, void *data) {
    try {
        wq->engine(data);
    } catch (const std::exception &e) {
        my_xlog(LOG_SEVERE, "workq_server(): engine failed: %s\n", e.what());
    } catch (...) {
        my_xlog(LOG_SEVERE, "workq_server(): engine failed\n");
    }
}

void *workq_server(void *arg) {
    auto *wq = static_cast<workq *>(arg);
    for (;;) {
        workq_item *item;
        {
            MutexGuard g(wq->mutex);
            const timespec deadline = deadline_after(idle_limit_ms.load());
            bool timed_out = false;
            while (!wq->first && !wq->quit) {
                wq->idle++;
                const int rc = pthread_cond_timedwait(&wq->cv, g.native(), &deadline);
                wq->idle--;
                if (rc == ETIMEDOUT) {
                    timed_out = true;
                    break;
                }
                if (rc != 0) {
                    wq->counter--;
                    return nullptr;
                }
            }
            if (wq->first) {
                item = wq->first;
                wq->first = item->next;
                if (!wq->first) wq->last = nullptr;
            } else if (wq->quit) {
                if (--wq->counter == 0) pthread_cond_broadcast(&wq->cv);
                return nullptr;
            } else if (timed_out) {
                wq->counter--;
                return nullptr;
            } else {
                continue;
            }
        }
        // Queued by another thread.
        QueuedItem *queued = QueuedItem::of(item);
        QUIB_CHECK_RECORD(queued);
        void *data = item->data;
        delete queued;
        run_engine(wq, data);
    }
}

}  // namespace

namespace quib {

void set_workq_idle_limit_ms(long ms) { idle_limit_ms.store(ms > 0 ? ms : 1); }

bool workq_backlogged(workq *wq) {
    if (!wq || wq->valid != WORKQ_VALID) return false;
    MutexGuard g(wq->mutex, pthread_mutex_trylock(&wq->mutex));
    // An item queued while an idle worker is there or a new one may start
    // gets one of its own at once (workq_add): only items beyond the idle
    // workers of a queue at its limit wait.
    return g.locked() && wq->counter >= wq->parallelism && queued_beyond_idle(wq);
}
long workq_idle_limit_ms() { return idle_limit_ms.load(); }

int workq_prestart(workq *wq, int n) {
    if (!wq || wq->valid != WORKQ_VALID) return 0;
    MutexGuard g(wq->mutex);
    int started = 0;
    while (started < n && wq->counter < wq->parallelism) {
        pthread_t tid;
        if (pthread_create(&tid, &wq->attr, workq_server, wq) != 0) break;
        wq->counter++;
        ++started;
    }
    return started;
}

}  // namespace quib

extern "C" int workq_init(workq *wq, int threads, void (*engine)(void *)) {
    if (!wq || threads <= 0 || !engine) return EINVAL;
    wq->valid = 0;
    if (int rc = pthread_attr_init(&wq->attr)) return rc;
    if (int rc = pthread_attr_setdetachstate(&wq->attr, PTHREAD_CREATE_DETACHED)) {
        pthread_attr_destroy(&wq->attr);
        return rc;
    }
    if (int rc = pthread_attr_setstacksize(&wq->attr, quib::kWorkerStackBytes)) {
        pthread_attr_destroy(&wq->attr);
        return rc;
    }
    if (int rc = quib::init_hot_mutex(&wq->mutex)) {
        pthread_attr_destroy(&wq->attr);
        return rc;
    }
    quib::name_lock(&wq->mutex, quib::LockRank::workq);
    pthread_condattr_t ca;
    int rc = pthread_condattr_init(&ca);
    if (rc == 0) {
        rc = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        if (rc == 0) rc = pthread_cond_init(&wq->cv, &ca);
        pthread_condattr_destroy(&ca);
    }
    if (rc != 0) {
        pthread_mutex_destroy(&wq->mutex);
        quib::forget_lock(&wq->mutex);
        pthread_attr_destroy(&wq->attr);
        return rc;
    }
    wq->first = wq->last = nullptr;
    wq->quit = 0;
    wq->parallelism = threads;
    wq->counter = 0;
    wq->idle = 0;
    wq->engine = engine;
    wq->valid = WORKQ_VALID;
    return 0;
}

extern "C" int workq_add(workq *wq, void *data) {
    if (!wq || wq->valid != WORKQ_VALID) return EINVAL;
    auto *queued = new (std::nothrow) QueuedItem;
    if (!queued) return ENOMEM;
    workq_item *item = &queued->item;
    item->next = nullptr;
    item->data = data;

    MutexGuard g(wq->mutex);
    // Every queued item needs a worker of its own: an idle worker that was
    // signalled but has not taken its item yet is no longer free.  Sessions
    // block for long, so an item left waiting behind one may wait minutes.
    if (queued_beyond_idle(wq, 1) && wq->counter < wq->parallelism) {
        // Start the worker before queuing, so that a failure leaves nothing
        // queued that the caller believes refused.  The new thread waits for
        // the lock held here.
        pthread_t tid;
        if (int rc = pthread_create(&tid, &wq->attr, workq_server, wq)) {
            g.unlock();
            delete queued;
            return rc;
        }
        wq->counter++;
    }
    if (wq->last) wq->last->next = item;
    else wq->first = item;
    wq->last = item;
    const bool wake = wq->idle > 0;
    // The worker woken takes the lock at once: signalled under it, it would
    // wake only to sleep again on the lock this thread still holds.
    g.unlock();
    if (wake) {
        if (int rc = pthread_cond_signal(&wq->cv)) return rc;
    }
    return 0;
}
