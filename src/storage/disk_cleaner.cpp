// The disk cleaner thread: expiry of stored documents whose time has come,
// and cleanup of the oldest documents when free space runs short.  Long
// walks of the index are cut into slices of about a second; between slices
// every lock is given up for a pause, so the index, the storages and a
// reconfiguration never wait for the cleaner's sleep.
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <optional>

#include "acl/acl_match.h"
#include "config/settings.h"
#include "util/abi_records.h"
#include "util/clock.h"
#include "util/cycle_state.h"
#include "util/flags.h"
#include "modules/hooks.h"
#include "quib/core.h"
#include "quib/log.h"
#include "storage/age_classes.h"
#include "storage/storage.h"
#include "util/raii.h"
#include "config/current.h"

using namespace quib::storage;

namespace {

constexpr int kMilestone = LOG_NOTICE | LOG_INFO | LOG_DBG;
constexpr unsigned kRoundPause = 10;
constexpr unsigned kSlicePause = 5;
constexpr int kSyncRounds = 6;
constexpr int kMinExpireBatch = 20;
// Without disk_ok_free / disk_low_free: the free blocks at which a cleanup
// starts, and those it frees before it stops.
constexpr uint32_t kLowFreeBlocks = 128;
constexpr uint32_t kOkFreeBlocks = 512;

// The cleaner's record.  Only its thread reads and writes the first two;
// the wake-up is shared with the writers of storage blocks.
struct Cleaner {
    time_t last_expire_run = 0;
    bool cleanup_pending = false;
    // A storage whose free share fell below disk_low_free wakes the cleaner
    // before its next round: at a high write rate the space of one round is
    // gone long before the round ends.
    std::atomic<bool> woken{false};
    quib::Mutex wake_lock{quib::LockRank::cleaner_wake};
    pthread_cond_t wake_cond = PTHREAD_COND_INITIALIZER;
};

// Constant-initialised: a block's allocation may test the wake-up flag.
constinit Cleaner cleaner;

// Sleeps `seconds`, or less when woken, but at least a second, so that a
// cleanup that cannot free anything is not retried without pause.
void wait_for_round(unsigned seconds) {
    sleep(1);
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds - 1;
    quib::MutexGuard g(cleaner.wake_lock);
    while (!cleaner.woken.load())
        if (pthread_cond_timedwait(&cleaner.wake_cond, &cleaner.wake_lock.native(), &until) != 0) break;
    cleaner.woken.store(false);
}

bool stop_asked() {
    return quib::flag_is_set(killed) || quib::flag_is_set(huped) || quib::cycle.shutting_down.load();
}

bool inside_expire_window(time_t now) {
    const denytime *windows = quib::cfg().expiretime;
    if (!windows) return true;
    for (const denytime *w = windows; w; w = w->next)
        if (window_matches(w, now)) return true;
    return false;
}

// Whether the storages and the index can be worked on.  The caller holds
// config_lock for reading.
bool storages_usable() {
    return index_usable() && quib::cycle.storages_ready.load() && storages != nullptr;
}

struct Space {
    int64_t free = 0, total = 0;
};

Space storage_space() {
    Space sp;
    for (storage_st *s = storages; s; s = s->next) {
        QUIB_CHECK_RECORD(s);
        quib::ReadGuard g(s->lock);
        if (!(s->flags & STORAGE_READY)) continue;
        sp.free += s->super.free;
        sp.total += s->super.total;
    }
    return sp;
}

// A read-write lock held for a while, given up and taken again around
// pauses; released at the end of its scope.
class RwHold {
public:
    RwHold(pthread_rwlock_t &l, bool write) : l_(l), write_side_(write) {}
    ~RwHold() { release(); }
    RwHold(const RwHold &) = delete;
    RwHold &operator=(const RwHold &) = delete;
    void take() {
        if (read_ || write_) return;
        if (write_side_) write_.emplace(l_);
        else read_.emplace(l_);
    }
    void release() {
        read_.reset();
        write_.reset();
    }

private:
    pthread_rwlock_t &l_;
    bool write_side_;
    std::optional<quib::ReadGuard> read_;
    std::optional<quib::WriteGuard> write_;
};

// One walk of the index under config_lock (read) and the storage-index lock
// (write), with the cursor frozen and every lock released for each pause.
class IndexWalk {
public:
    IndexWalk() {
        config_.take();
        generation_ = storage_shared.generation.load();
    }
    ~IndexWalk() { close(); }
    IndexWalk(const IndexWalk &) = delete;
    IndexWalk &operator=(const IndexWalk &) = delete;

    // Whether the configuration this walk started under is still in force.
    bool same_configuration() const {
        return storage_shared.generation.load() == generation_ && storages_usable();
    }
    bool open() {
        db_.take();
        cursor_ = db_mod_cursor_open(0);
        return cursor_ != nullptr;
    }
    int next(db_api_arg &key, db_api_arg &data) { return db_mod_cursor_get(cursor_, &key, &data); }
    void del() { db_mod_cursor_del(cursor_); }
    // Gives every lock up for `seconds`; false when the walk must end
    // (a shutdown or reconfiguration came meanwhile).
    bool pause(unsigned seconds) {
        db_mod_cursor_freeze(cursor_);
        db_mod_sync();
        db_.release();
        config_.release();
        sleep(seconds);
        config_.take();
        if (stop_asked() || !same_configuration()) return false;
        db_.take();
        db_mod_cursor_unfreeze(cursor_);
        return true;
    }
    void close() {
        if (cursor_) db_mod_cursor_close(cursor_);
        cursor_ = nullptr;
        db_.release();
        config_.release();
    }

private:
    unsigned generation_ = 0;
    void *cursor_ = nullptr;
    RwHold config_{config_lock, false};
    RwHold db_{quib::cycle.db_lock, true};
};

// Frees the blocks of a deleted record; true when they really went back.
bool give_blocks_back(storage_st *s, disk_ref *ref, size_t bytes) {
    quib::WriteGuard g(s->lock);
    if (!(s->flags & STORAGE_READY) || !ref_is_sane(ref, bytes, s)) return false;
    return release_blks(s, ref) == 0;
}

void log_age_classes() {
    if (!(verbosity_level & LOG_STOR)) return;
    for (int k = 0; k < kAgeClasses; ++k)
        my_xlog(LOG_STOR, "%8.8s - %lld\n", age_class_label(k), static_cast<long long>(age_class_blocks(k)));
}

bool more_needed(const Space &sp) {
    if (quib::cfg().disk_ok_free > 0) return static_cast<double>(sp.free) * 100.0 / static_cast<double>(sp.total) < quib::cfg().disk_ok_free;
    return sp.free < kOkFreeBlocks;
}

bool cleanup_needed(const Space &sp) {
    if (cleaner.cleanup_pending) return true;
    if (quib::cfg().disk_low_free > 0) return static_cast<double>(sp.free) * 100.0 / static_cast<double>(sp.total) < quib::cfg().disk_low_free;
    return sp.free < kLowFreeBlocks;
}

// Deletes oldest-class documents until disk_ok_free is reached.  Records
// of a storage this configuration does not know are kept: the storage may
// come back with the next reading.
void clean_up(Space sp, time_t round_start) {
    set_disk_state("Cleanup: %lld free", static_cast<long long>(sp.free));
    my_xlog(LOG_STOR | LOG_DBG, "clean_disk(): Need disk clean up: free: %lld/total: %lld\n",
            static_cast<long long>(sp.free), static_cast<long long>(sp.total));
    IndexWalk walk;
    if (!walk.same_configuration()) return;
    if (!walk.open()) {
        my_xlog(LOG_SEVERE, "clean_disk(): cursor: %m\n");
        return;
    }
    time_t slice_start = round_start;
    for (;;) {
        if (!more_needed(sp)) {
            cleaner.cleanup_pending = false;
            return;
        }
        if (stop_asked()) {
            cleaner.cleanup_pending = true;
            return;
        }
        db_api_arg key{}, data{};
        const int rc = walk.next(key, data);
        quib::XPtr<void> key_mem(key.data), data_mem(data.data);
        if (rc == DB_API_RES_NOTFOUND) {
            cleaner.cleanup_pending = false;
            return;
        }
        if (rc != DB_API_RES_OK) {
            my_xlog(LOG_SEVERE, "clean_disk(): c_get: %d\n", rc);
            return;
        }
        auto *ref = static_cast<disk_ref *>(data.data);
        const size_t bytes = data.size > 0 ? static_cast<size_t>(data.size) : 0;
        if (ref && bytes >= kRefHeader && is_oldest_class(ref->stored)) {
            if (storage_st *s = storage_by_id(ref->storage_id); s && (s->flags & STORAGE_READY)) {
                walk.del();
                if (give_blocks_back(s, ref, bytes)) sp.free += ref->blk_count;
                age_classes_add(ref->stored, -static_cast<int64_t>(ref->blk_count), quib::clock_now());
            }
        }
        if (time(nullptr) - slice_start >= 1) {
            if (!walk.pause(kSlicePause)) {
                cleaner.cleanup_pending = true;
                return;
            }
            slice_start = time(nullptr);
        }
    }
}

}  // namespace

extern "C" {

void storage_space_taken(const storage_st *s) {
    if (cleaner.woken.load() || !s || s->super.total == 0) return;
    const bool low = quib::cfg().disk_low_free > 0
                         ? static_cast<uint64_t>(s->super.free) * 100 < static_cast<uint64_t>(quib::cfg().disk_low_free) * s->super.total
                         : s->super.free < kLowFreeBlocks;
    if (!low || cleaner.woken.exchange(true)) return;
    quib::MutexGuard g(cleaner.wake_lock);
    pthread_cond_signal(&cleaner.wake_cond);
}

void check_expire(void) {
    const time_t now = quib::clock_sync();
    if (now - cleaner.last_expire_run < quib::cfg().default_expire_interval) return;
    {
        quib::MutexGuard g(quib::cycle.storage_check_lock);
        if (quib::cycle.storage_check_in_progress) return;
    }
    IndexWalk walk;
    if (!storages_usable() || !inside_expire_window(now)) return;
    cleaner.last_expire_run = now;
    age_classes_clear();
    long long counted = 0, expired = 0;
    const bool opened = walk.open();
    my_xlog(kMilestone, "check_expire(): EXPIRE started, %lld total, %lld expired\n", counted, expired);
    time_t t0 = quib::clock_now();
    int batch = 0;
    while (opened && !stop_asked()) {
        db_api_arg key{}, data{};
        const int rc = walk.next(key, data);
        quib::XPtr<void> key_mem(key.data), data_mem(data.data);
        if (rc != DB_API_RES_OK) break;
        ++batch;
        ++counted;
        auto *ref = static_cast<disk_ref *>(data.data);
        const size_t bytes = data.size > 0 ? static_cast<size_t>(data.size) : 0;
        if (ref && bytes >= kRefHeader) {
            storage_st *s = storage_by_id(ref->storage_id);
            // A record of a storage missing from this configuration, or of
            // one that is not ready, is kept for when it is back.
            if (static_cast<time_t>(ref->expires) < t0 && s && (s->flags & STORAGE_READY)) {
                walk.del();
                ++expired;
                give_blocks_back(s, ref, bytes);
            } else {
                age_classes_add(ref->stored, ref->blk_count, t0);
            }
        }
        if (batch > kMinExpireBatch && quib::clock_sync() - t0 >= 1) {
            if (!walk.pause(kSlicePause) || !inside_expire_window(time(nullptr))) break;
            t0 = quib::clock_now();
            batch = 0;
        }
    }
    walk.close();
    my_xlog(kMilestone, "check_expire(): EXPIRE Finished: %lld expires, %d seconds, %lld total\n", expired,
            static_cast<int>(time(nullptr) - now), counted);
    set_disk_state("Expire finished: %lld expired", expired);
}

void *clean_disk_thread(void *) {
    my_xlog(kMilestone, "Clean disk started.\n");
    for (int rounds = 0;;) {
        quib::ConfigPin round;  // one configuration for the whole round
        check_expire();
        const time_t round_start = time(nullptr);
        bool cleaned = false;
        {
            quib::ReadGuard config(config_lock);
            if (storages_usable()) {
                const Space sp = storage_space();
                {
                    quib::MutexGuard g(quib_stat.lock);
                    quib_stat.free_space = sp.total <= 0 ? -1 : static_cast<int>(sp.free * 100 / sp.total);
                }
                if (sp.total > 0) {
                    log_age_classes();
                    if (cleanup_needed(sp)) {
                        config.unlock();
                        clean_up(sp, round_start);
                        cleaned = true;
                    } else {
                        my_xlog(LOG_STOR | LOG_DBG, "clean_disk(): Skip cleanup: %lld out of %lld (%u%%) free.\n",
                                static_cast<long long>(sp.free), static_cast<long long>(sp.total),
                                static_cast<unsigned>(sp.free * 100 / sp.total));
                    }
                }
            }
        }
        if (cleaned) set_disk_state("Cleanup finished");
        wait_for_round(kRoundPause);
        if (++rounds >= kSyncRounds) {
            quib::ReadGuard config(config_lock);
            sync_storages();
            rounds = 0;
        }
    }
    return nullptr;
}

}  // extern "C"
