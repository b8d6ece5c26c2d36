// Bounded blocking FIFO of pointers, embedded in its owner (log-file queues
// of full buffers, the eraser's queue of stored documents).
#include <cerrno>
#include <climits>
#include <cstring>

#include "quib/util.h"
#include "util/raii.h"
#include "util/atomic_field.h"

using quib::MutexGuard;

namespace {

// The marker is set as the last step of dataq_create() and withdrawn by dataq_destroy(), so a
// queue whose creation failed is refused as well.
bool usable(const dataq *q) { return q && q->marker == DATAQ_MARKER; }

void put_item(dataq *q, void *item) REQUIRES(q->lock) {
    q->ring[q->put] = item;
    quib::store_relaxed(q->count, q->count + 1);  // peeked at without the lock
    q->put = (q->put + 1) % q->capacity;
    if (q->waiting_readers > 0) pthread_cond_signal(&q->not_empty);
}

void *take_item(dataq *q) REQUIRES(q->lock) {
    void *item = q->ring[q->take];
    q->ring[q->take] = nullptr;
    quib::store_relaxed(q->count, q->count - 1);
    q->take = (q->take + 1) % q->capacity;
    if (q->waiting_writers > 0) pthread_cond_signal(&q->not_full);
    return item;
}

// A waiter woken by dataq_destroy() tells the destroyer it has left.
void leave_destroyed(dataq *q) { pthread_cond_broadcast(&q->not_full); }

}  // namespace

// The queue is not shared yet while it is made, nor any more once it goes.
extern "C" int dataq_create(dataq *q, int capacity) NO_THREAD_SAFETY_ANALYSIS {
    if (!q) return EINVAL;
    q->marker = -1;
    if (capacity <= 0 || capacity > INT_MAX / static_cast<int>(sizeof(void *))) return EINVAL;
    q->capacity = capacity;
    q->count = q->take = q->put = 0;
    q->waiting_writers = q->waiting_readers = 0;
    q->ring = nullptr;
    if (int rc = pthread_mutex_init(&q->lock, nullptr)) return rc;
    if (int rc = pthread_cond_init(&q->not_full, nullptr)) {
        pthread_mutex_destroy(&q->lock);
        return rc;
    }
    if (int rc = pthread_cond_init(&q->not_empty, nullptr)) {
        pthread_cond_destroy(&q->not_full);
        pthread_mutex_destroy(&q->lock);
        return rc;
    }
    quib::name_lock(&q->lock, quib::LockRank::dataq);
    const int bytes = capacity * static_cast<int>(sizeof(void *));
    q->ring = static_cast<void **>(xmalloc(bytes, "dataq_create(): ring"));
    if (!q->ring) {
        pthread_cond_destroy(&q->not_empty);
        pthread_cond_destroy(&q->not_full);
        pthread_mutex_destroy(&q->lock);
        quib::forget_lock(&q->lock);
        return -1;
    }
    std::memset(q->ring, 0, bytes);
    q->marker = DATAQ_MARKER;
    return 0;
}

// Wakes every blocked caller (they return EINVAL), waits until they have
// left, then releases the ring and the primitives.  No thread may start a
// new call on the queue once this has begun.
extern "C" int dataq_destroy(dataq *q) NO_THREAD_SAFETY_ANALYSIS {
    if (!usable(q)) return EINVAL;
    {
        MutexGuard g(q->lock);
        q->marker = -1;
        pthread_cond_broadcast(&q->not_full);
        pthread_cond_broadcast(&q->not_empty);
        while (q->waiting_writers > 0 || q->waiting_readers > 0)
            pthread_cond_wait(&q->not_full, g.native());
    }
    pthread_cond_destroy(&q->not_empty);
    pthread_cond_destroy(&q->not_full);
    pthread_mutex_destroy(&q->lock);
    quib::forget_lock(&q->lock);
    xfree(q->ring);
    q->ring = nullptr;
    q->count = q->take = q->put = 0;
    return 0;
}

extern "C" int dataq_enqueue(dataq *q, void *item) {
    if (!usable(q)) return EINVAL;
    MutexGuard g(q->lock);
    // Tested again after each wakeup, since another thread may have taken the slot first or the
    // wakeup may be spurious.
    while (q->count >= q->capacity) {
        q->waiting_writers++;
        pthread_cond_wait(&q->not_full, g.native());
        // Lowered before the marker is tested, so the destroyer's count is right on either way
        // out.
        q->waiting_writers--;
        if (q->marker != DATAQ_MARKER) {
            leave_destroyed(q);
            return EINVAL;
        }
    }
    put_item(q, item);
    return 0;
}

// Returns EWOULDBLOCK when the queue is full; the item is then not stored and stays with the
// caller.
extern "C" int dataq_enqueue_no_wait(dataq *q, void *item) {
    if (!usable(q)) return EINVAL;
    MutexGuard g(q->lock);
    if (q->count >= q->capacity) return EWOULDBLOCK;
    put_item(q, item);
    return 0;
}

// Success is told by the return code alone, since a null pointer can be queued like any other
// item.
extern "C" int dataq_dequeue(dataq *q, void **item) {
    if (!usable(q) || !item) return EINVAL;
    MutexGuard g(q->lock);
    while (q->count <= 0) {
        q->waiting_readers++;
        pthread_cond_wait(&q->not_empty, g.native());
        q->waiting_readers--;
        if (q->marker != DATAQ_MARKER) {
            leave_destroyed(q);
            return EINVAL;
        }
    }
    *item = take_item(q);
    return 0;
}

extern "C" int dataq_dequeue_no_wait(dataq *q, void **item) {
    if (!usable(q) || !item) return EINVAL;
    MutexGuard g(q->lock);
    // On an empty queue *item is left untouched.
    if (q->count <= 0) return EWOULDBLOCK;
    *item = take_item(q);
    return 0;
}
