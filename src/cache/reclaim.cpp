// Memory reclamation: the passes that keep the memory cache between its
// marks by writing unused documents to a storage (SWAP) or dropping them
// (DROP), and the two service threads that run them.
//
// Only the choice of objects happens under the URL-table row locks: a chosen
// object is detached from its row at once, so no lookup can find it again,
// and from then on the pass owns it alone.  The disk writes come after, with
// no row or object lock held, so lookups never wait for the disk.
#include <pthread.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "cache/obj_flags.h"
#include "config/settings.h"
#include "util/cycle_state.h"
#include "dns/dns_cache.h"
#include "modules/hooks.h"
#include "quib/cache.h"
#include "quib/log.h"
#include "cache/engine_deps.h"
#include "util/raii.h"
#include "cache/reclaim.h"
#include "config/current.h"

namespace {

constexpr int kIndexSyncRounds = 64;

// Above mem_max times this, loaders that waited their longest have not held
// memory back: a drop pass then takes documents that exist nowhere else,
// as many as bring memory back under it.
constexpr int64_t kHardCeilingFactor = 2;

// Loaders held back by await_memory_room, and their wake-up on every pass
// that frees memory.
struct RoomWait {
    std::atomic<int> waiters{0};
    std::atomic<uint64_t> progress{0};   // bumped whenever memory is freed
    quib::Mutex lock{quib::LockRank::reclaim_wake};
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;

    void freed() {
        progress.fetch_add(1, std::memory_order_relaxed);
        if (waiters.load(std::memory_order_relaxed) == 0) return;
        quib::MutexGuard g(lock);
        pthread_cond_broadcast(&cond);
    }
};

// A service thread's wake-up: a flag the hot path tests with one atomic
// load, and a signal sent only when the flag goes up.
struct Wakeup {
    std::atomic<bool> woken{false};
    quib::Mutex lock{quib::LockRank::reclaim_wake};
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;

    void signal() {
        if (woken.load(std::memory_order_relaxed) || woken.exchange(true)) return;
        quib::MutexGuard g(lock);
        pthread_cond_signal(&cond);
    }

    // Sleeps until `seconds` have passed or signal() was called, but at
    // least `min_gap_ns` between passes, so a cache that cannot shrink is
    // not walked without pause.
    void wait(long min_gap_ns, int seconds) {
        timespec gap{0, min_gap_ns};
        nanosleep(&gap, nullptr);
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += seconds;
        quib::MutexGuard g(lock);
        while (!woken.load()) {
            if (pthread_cond_timedwait(&cond, &lock.native(), &until) != 0) break;
        }
        woken.store(false);
    }
};

// The collector's record: what its passes share with each other, with the
// loaders that charge memory and wait for room, and with the two service
// threads that run the passes.
struct Collector {
    quib::Mutex flush_lock{quib::LockRank::flush};
    int sweep_cursor = 0;  // under flush_lock
    // Bytes chosen by a pass and not yet freed: a drop pass counts them as
    // still in memory.
    std::atomic<int64_t> current_swap_size{0};
    // Memory charged to the rows, kept beside their sizes so that growth can
    // wake a pass without a walk of the table.
    std::atomic<int64_t> charged{0};
    // Whether the last collector pass found a storage to write to.  While
    // one is, documents that may be stored are written out, never dropped,
    // unless memory passes the hard ceiling.
    std::atomic<bool> swap_ready{false};
    RoomWait room;
    Wakeup collect_wakeup;  // memory passed lo_mark
    Wakeup drop_wakeup;     // memory passed mem_max
    std::atomic<time_t> last_trim{0};  // see give_memory_back()
};

// Constant-initialised, so charging memory (every change of a row's size)
// reaches it without a guard.
constinit Collector collector;

constexpr long kCollectorGapNs = 50 * 1000 * 1000;
// Short: under a flood of new documents memory above mem_max grows by
// megabytes in a few milliseconds.
constexpr long kDropGapNs = 2 * 1000 * 1000;

int64_t megabytes(int64_t bytes) { return bytes / 1024 / 1024; }

// Sum of the rows' sizes.  A negative row is an internal inconsistency.
int64_t measure_total(const char *who) {
    int64_t total = 0;
    for (url_row &row : url_table) {
        int size;
        {
            quib::MutexGuard g(row.size_lock);
            size = row.size;
        }
        if (size < 0) {
            my_xlog(LOG_SEVERE, "%s(): Negative hash size.\n", who);
            flush_log_file(&debug_log);
            std::abort();
        }
        total += size;
    }
    return total;
}

// Whether nobody uses obj: no reference, no writer, no transfer under way.
// The caller holds the object's row lock.
bool unused(mem_obj *obj) {
    // Dead and new objects are leave_obj's to destroy; one not yet ready may
    // still be filled (from disk, say) by a thread that holds no reference.
    if (quib::obj_has(obj, OBJ_DEAD | OBJ_NEW)) return false;
    {
        quib::MutexGuard s(obj->state_lock);  // a loader changes it under this lock
        if (obj->state != STATE_READY) return false;
    }
    quib::MutexGuard g(obj->lock);
    return obj->refs == 0 && obj->writers == 0 && obj->rate <= 0;
}

// A document worth a place on disk: complete, status 200, cacheable.
bool storable(mem_obj *obj) {
    if (obj->status_code != 200 || quib::obj_has(obj, OBJ_NEW | OBJ_NO_CACHE | OBJ_RELAY_ONLY | OBJ_ON_DISK))
        return false;
    quib::MutexGuard s(obj->state_lock);
    return obj->state == STATE_READY;
}

// Detaches unused objects from the rows until kill_size bytes are chosen,
// starting at the sweep cursor.  One full round of the rows at most: when
// everything left is in use the walk ends with what it found.  With
// `free_only`, only objects whose loss costs nothing are taken: those with
// a stored copy and those that would never be stored.  The caller holds
// flush_lock.  At most `most` objects are taken.
void choose_round(int64_t &kill_size, bool free_only, std::vector<mem_obj *> &chosen,
                  size_t most = SIZE_MAX) {
    int r = collector.sweep_cursor;
    for (int visited = 0; visited < URL_TABLE_ROWS; ++visited, r = (r + 1) % URL_TABLE_ROWS) {
        url_row &row = url_table[r];
        quib::MutexGuard g(row.lock);
        for (mem_obj *obj = row.first, *next; obj && kill_size > 0 && chosen.size() < most; obj = next) {
            next = obj->next;
            if (!unused(obj)) continue;
            if (free_only && storable(obj)) continue;
            kill_size -= obj->resident_size;
            detach_from_table(obj);
            chosen.push_back(obj);
        }
        if (kill_size <= 0 || chosen.size() >= most) break;
    }
    collector.sweep_cursor = r % URL_TABLE_ROWS;
}

// A chosen object is out of the table: until its stored copy is in the
// index no lookup finds it anywhere, and a request for it goes to the
// origin.  Swap passes therefore write in batches of this many, each
// chosen just before it is written.
constexpr size_t kSwapBatch = 256;

// A swap pass takes any unused object.  A drop pass takes first what can
// go without loss, then documents that exist nowhere else.
std::vector<mem_obj *> choose(int64_t kill_size, bool dropping) {
    std::vector<mem_obj *> chosen;
    if (dropping) choose_round(kill_size, true, chosen);
    if (kill_size > 0) choose_round(kill_size, false, chosen);
    return chosen;
}

// Hands the heap pages freed by a pass back to the system: documents are
// many small buffers, whose freed space the allocator would otherwise keep.
// A trim walks every arena under its lock, for hundreds of milliseconds in a
// large heap: at most one a second, whichever pass asks first.
void give_memory_back(int64_t freed) {
    constexpr int64_t kTrimAbove = 1 << 20;
    if (freed < kTrimAbove) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    time_t last = collector.last_trim.load();
    if (now.tv_sec == last || !collector.last_trim.compare_exchange_strong(last, now.tv_sec)) return;
    malloc_trim(0);
}

int64_t chosen_bytes(const std::vector<mem_obj *> &chosen) {
    int64_t sum = 0;
    for (mem_obj *obj : chosen) sum += obj->resident_size;
    return sum;
}

void forget_swap_bytes(int64_t bytes) {
    int64_t now = collector.current_swap_size.load();
    while (!collector.current_swap_size.compare_exchange_weak(now, std::max<int64_t>(0, now - bytes))) {
    }
    collector.room.freed();
}

// Memory the documents still take: those in the table and those a pass has
// chosen and not yet freed.
int64_t memory_in_use() {
    return collector.charged.load(std::memory_order_relaxed) + collector.current_swap_size.load();
}

// Destroys a chosen object (it is out of the table; the pass owns it).
// `counted`: its bytes are part of current_swap_size.
void destroy_chosen(mem_obj *obj, bool counted) {
    my_xlog(LOG_STOR | LOG_DBG, "flush_mem_cache(): Destroying object <%s/%s>\n",
            obj->url.host ? obj->url.host : "", obj->url.path ? obj->url.path : "");
    if (counted) forget_swap_bytes(obj->resident_size);
    mem_obj *child;
    {
        quib::MutexGuard d(obj->decision_lock);
        child = std::exchange(obj->child, nullptr);
    }
    destroy_obj(obj);
    if (child) leave_obj(child);
}

// Writes the storable ones out, then destroys them all.
void swap_out_chosen(const std::vector<mem_obj *> &chosen) {
    quib::ReadGuard config(config_lock);
    quib::ReadGuard db(quib::cycle.db_lock);
    db_mod_attach();
    for (mem_obj *obj : chosen) {
        if (storable(obj) && quib::cycle.storages_ready.load()) swap_out_object(obj);
        destroy_chosen(obj, true);
    }
    db_mod_detach();
}

// Whether a swap pass could write anything: without a ready storage and
// index it would only destroy, and more slowly than a drop.
bool swap_possible() {
    quib::ReadGuard config(config_lock);
    if (!quib::cycle.storages_ready.load() || !quib::storage::index_usable()) return false;
    for (storage_st *s = storages; s; s = s->next) {
        quib::ReadGuard g(s->lock);
        if (s->flags & STORAGE_READY) return true;
    }
    return false;
}

void syncs_index() {
    quib::ReadGuard config(config_lock);
    if (!quib::storage::index_usable()) return;
    quib::WriteGuard db(quib::cycle.db_lock);
    db_mod_attach();
    db_mod_sync();
    db_mod_detach();
}

}  // namespace

extern "C" {

void flush_mem_cache(void) {
    const bool can_swap = swap_possible();
    std::vector<mem_obj *> chosen;
    bool swap;
    int64_t freed = 0;
    int64_t left = 0;   // bytes a swap pass has yet to choose
    {
        quib::MutexGuard g(collector.flush_lock);
        collector.current_swap_size.store(0);
        my_xlog(LOG_CACHE, "flush_mem_cache(): Start.\n");
        const int64_t total = measure_total("flush_mem_cache");
        if (total <= 0) {
            my_xlog(LOG_CACHE, "flush_mem_cache(): Done\n");
            return;
        }
        my_xlog(LOG_CACHE, "flush_mem_cache(): total_size: %lldMB.\n", static_cast<long long>(megabytes(total)));
        const int64_t lo = std::atomic_ref<int64_t>(lo_mark_val).load();
        const int advance = quib::cfg().swap_advance;
        if (total < lo) {
            g.unlock();
            my_xlog(LOG_CACHE, "flush_mem_cache(): total_size < lo_mark.\n");
            return;
        }
        // A flush (lo_mark 0: the control module's or shutdown's) is asked
        // to put the cache on disk: it never throws documents away.  Above
        // mem_max too, documents go to a storage that can take them (the
        // loaders wait meanwhile, await_memory_room).  With nowhere to
        // write, memory above lo_mark is dropped; past the hard ceiling the
        // drop pass takes what it must.
        collector.swap_ready.store(can_swap);
        swap = can_swap || lo == 0;
        my_xlog(LOG_CACHE, swap ? "flush_mem_cache(): SWAPout documents.\n" : "flush_mem_cache(): DROPout documents.\n");
        const int64_t kill_size = std::min(total, total - lo + lo / 100 * advance + lo % 100 * advance / 100);
        my_xlog(LOG_CACHE, "flush_mem_cache(): kill_size=%lldMB\n", static_cast<long long>(megabytes(kill_size)));
        if (swap) {
            // The first batch now, the rest below, each under the lock again.
            left = kill_size;
            choose_round(left, false, chosen, kSwapBatch);
        } else {
            chosen = choose(kill_size, true);
        }
        freed = chosen_bytes(chosen);
        collector.current_swap_size.store(freed);
    }
    my_xlog(LOG_CACHE, "flush_mem_cache(): %d documents in kill list.\n", static_cast<int>(chosen.size()));
    if (!chosen.empty()) {
        my_xlog(LOG_DBG, "flush_mem_cache(): Will swap/destroy %d objects.\n", static_cast<int>(chosen.size()));
        if (swap) {
            swap_out_chosen(chosen);
            while (left > 0 && chosen.size() == kSwapBatch) {
                chosen.clear();
                {
                    quib::MutexGuard g(collector.flush_lock);
                    choose_round(left, false, chosen, kSwapBatch);
                    const int64_t bytes = chosen_bytes(chosen);
                    collector.current_swap_size.fetch_add(bytes);
                    freed += bytes;
                }
                swap_out_chosen(chosen);
            }
        } else {
            for (mem_obj *obj : chosen) destroy_chosen(obj, true);
        }
        give_memory_back(freed);
    }
    my_xlog(LOG_CACHE, "flush_mem_cache(): Done\n");
}

void drop_mem_cache(void) {
    my_xlog(LOG_CACHE, "drop_mem_cache() : Start.\n");
    const int64_t total = measure_total("drop_mem_cache");
    std::vector<mem_obj *> chosen;
    {
        quib::MutexGuard g(collector.flush_lock);
        const int64_t swapping = collector.current_swap_size.load();
        const int64_t sum = total + swapping;
        my_xlog(LOG_CACHE, "drop_mem_cache() : total_size: %lldMB, current_swap_size: %lldMB.\n",
                static_cast<long long>(megabytes(sum)), static_cast<long long>(megabytes(swapping)));
        if (sum <= quib::cfg().mem_max_val) {
            my_xlog(LOG_CACHE, "drop_mem_cache() : no need.\n");
            return;
        }
        my_xlog(LOG_CACHE, "drop_mem_cache() : DROPout documents.\n");
        const int64_t kill_size = std::min(sum, sum - std::atomic_ref<int64_t>(lo_mark_val).load());
        my_xlog(LOG_CACHE, "drop_mem_cache() : kill_size=%lldMB\n", static_cast<long long>(megabytes(kill_size)));
        // While a storage takes documents, what may be stored is left to
        // the swap pass: only what costs nothing to lose goes here, until
        // memory passes the hard ceiling.
        if (collector.swap_ready.load()) {
            int64_t left = kill_size;
            choose_round(left, true, chosen);
            // Hits from disk fill memory too, faster than a pass may free
            // it: documents that exist nowhere else go only for what is
            // still above the ceiling.
            int64_t over = sum - chosen_bytes(chosen) - quib::cfg().mem_max_val * kHardCeilingFactor;
            if (over > 0) choose_round(over, false, chosen);
        } else {
            chosen = choose(kill_size, true);
        }
    }
    my_xlog(LOG_CACHE, "drop_mem_cache() : %d documents in kill list.\n", static_cast<int>(chosen.size()));
    if (!chosen.empty()) {
        my_xlog(LOG_DBG, "drop_mem_cache() : Will destroy %d objects.\n", static_cast<int>(chosen.size()));
        const int64_t freed = chosen_bytes(chosen);
        for (mem_obj *obj : chosen) destroy_chosen(obj, false);
        give_memory_back(freed);
        collector.room.freed();
    }
    my_xlog(LOG_CACHE, "drop_mem_cache() : Done\n");
}

void memory_charged(int64_t bytes) {
    const int64_t now = collector.charged.fetch_add(bytes) + bytes;
    if (bytes <= 0) return;
    const int64_t lo = std::atomic_ref<int64_t>(lo_mark_val).load();
    if (lo <= 0 || now < lo) return;
    collector.collect_wakeup.signal();
    if (now > quib::cfg().mem_max_val) collector.drop_wakeup.signal();
}

void await_memory_room(void) {
    // Each wait is short; the loader gives up once a stretch passes in which
    // nothing was freed (everything left is in use, or the disk is stuck),
    // and after kLongest in any case.
    constexpr long kStepNs = 10 * 1000 * 1000;
    constexpr int kStillSteps = 20;
    constexpr int kLongestSteps = 500;
    if (!collector.swap_ready.load(std::memory_order_relaxed)) return;
    const int64_t max = quib::cfg().mem_max_val;
    if (max <= 0 || memory_in_use() <= max) return;
    RoomWait &room = collector.room;
    room.waiters.fetch_add(1);
    uint64_t seen = room.progress.load();
    int still = 0;
    for (int step = 0; step < kLongestSteps && still < kStillSteps; ++step) {
        collector.collect_wakeup.signal();
        {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += kStepNs;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_nsec -= 1000000000L;
                ++until.tv_sec;
            }
            quib::MutexGuard g(room.lock);
            if (room.progress.load() == seen) pthread_cond_timedwait(&room.cond, &room.lock.native(), &until);
        }
        if (!collector.swap_ready.load(std::memory_order_relaxed) || memory_in_use() <= max) break;
        const uint64_t now = room.progress.load();
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    room.waiters.fetch_sub(1);
}

void *garbage_collector_thread(void *) {
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "Garbage collector started.\n");
    for (int rounds = 0;;) {
        if (++rounds >= kIndexSyncRounds) {
            syncs_index();
            rounds = 0;
        }
        collector.collect_wakeup.wait(kCollectorGapNs, 2);
        dns_cache_expire();
        flush_mem_cache();
    }
    return nullptr;
}

void *garbage_drop_thread(void *) {
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "Garbage drop started.\n");
    for (;;) {
        collector.drop_wakeup.wait(kDropGapNs, 4);
        quib::ConfigPin round;  // one configuration for the whole pass
        drop_mem_cache();
    }
    return nullptr;
}

}  // extern "C"
