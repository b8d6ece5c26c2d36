// The eraser: deletes the index record of a document whose memory copy died
// and frees its blocks, fed through a bounded queue that never blocks the
// producer.
#include <cstring>

#include "util/cycle_state.h"
#include "modules/hooks.h"
#include "quib/log.h"
#include "util/clock.h"
#include "storage/age_classes.h"
#include "storage/storage.h"
#include "util/raii.h"

using namespace quib::storage;

namespace {

// When this many entries wait, put_on_eraser_queue() fails instead of waiting.
constexpr int kQueueSize = 256;

// A queued entry owns both pointers; the eraser thread frees them.
struct erase_entry {
    char     *key;
    disk_ref *ref;
};

// The eraser thread's queue; ready once the thread made it.
struct Eraser {
    dataq queue{};
    std::atomic<bool> ready{false};
};
constinit Eraser eraser;

}  // namespace

extern "C" {

// Deletes the index record and frees the blocks, but only if the index still holds exactly this
// record. Returns 0 when that is done or the storage is no longer known, otherwise -1. key and ref
// stay with the caller.
int erase_from_disk(char *key, disk_ref *ref) {
    if (!index_usable() || !key || !ref) return -1;
    storage_st *s = storage_by_id(ref->storage_id);
    if (!s) return 0;
    my_xlog(LOG_STOR | LOG_DBG, "erase_from_disk(): Cleaning %s from storage %s\n", key, s->path);
    db_api_arg k{key, static_cast<int>(std::strlen(key)), 0};
    db_api_arg v{};
    db_mod_attach();
    const int rc = db_mod_get(&k, &v);
    if (rc == DB_API_RES_OK) {
        quib::XPtr<void> copy(v.data);
        const size_t mine = ref_bytes(ref->blk_count);
        // The key may by now belong to a newer copy, whose blocks must stay. Lengths are compared
        // first: a record of 2 blocks has 32 bytes and one of 3 has 36, so memcmp() never reads
        // past the shorter one.
        const bool same = v.data && v.size >= 0 && static_cast<size_t>(v.size) == mine &&
                          std::memcmp(v.data, ref, mine) == 0;
        if (!same) {
            my_xlog(LOG_SEVERE, "erase_from_disk(): Warning: disk_ref not matched for '%s'\n", key);
            db_mod_detach();
            return -1;
        }
        my_xlog(LOG_STOR, "erase_from_disk(): disk_ref matched for '%s'\n", key);
        // The record goes before the blocks do; the other way round, a lookup could find a record
        // whose blocks already hold another document.
        const int del = db_mod_del(&k);
        db_mod_detach();
        if (del == DB_API_RES_OK) {
            quib::WriteGuard g(s->lock);
            if (!ref_is_sane(ref, mine, (s->flags & STORAGE_READY) ? s : nullptr)) return -1;
            if (release_blks(s, ref) != 0) return -1;
            // Undoes the count made by swap_out_object(). The cast comes before the minus because
            // blk_count is unsigned: 12 blocks must give -12, not 4294967284.
            age_classes_add(ref->stored, -static_cast<int64_t>(ref->blk_count), quib::clock_now());
            return 0;
        }
        if (del == DB_API_RES_NOTFOUND) my_xlog(LOG_SEVERE, "erase_from_disk(): Record `%s' not found.\n", key);
        else my_xlog(LOG_SEVERE, "erase_from_disk(): Error: %m\n");
        return -1;
    }
    db_mod_detach();
    if (rc == DB_API_RES_NOTFOUND)
        my_xlog(LOG_SEVERE, "erase_from_disk(): Warning: Record: '%s' not found in get().\n", key);
    else
        my_xlog(LOG_SEVERE, "erase_from_disk(): Warning: Error on '%s'\n", key);
    return -1;
}

// On 0 the queue owns key and ref; on -1 they are still the caller's to free.
int put_on_eraser_queue(char *key, disk_ref *ref) {
    if (!eraser.ready.load() || !key || !ref) return -1;
    auto *e = static_cast<erase_entry *>(xmalloc(sizeof(erase_entry), "put_on_eraser_queue(): 1"));
    if (!e) return -1;
    e->key = key;
    e->ref = ref;
    if (dataq_enqueue_no_wait(&eraser.queue, e) != 0) {
        xfree(e);
        return -1;
    }
    return 0;
}

void *eraser_thread(void *) {
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "Eraser started.\n");
    if (dataq_create(&eraser.queue, kQueueSize) != 0) {
        my_xlog(LOG_SEVERE, "eraser(): Can't create queue.\n");
        return nullptr;
    }
    // Set only after the queue exists, since producers test this flag before they touch it. If
    // creation fails it stays false and every put is refused.
    eraser.ready.store(true);
    for (;;) {
        void *item = nullptr;
        if (dataq_dequeue(&eraser.queue, &item) != 0) continue;
        auto *e = static_cast<erase_entry *>(item);
        if (!e) {
            my_xlog(LOG_SEVERE, "eraser(): Null pointer\n");
            continue;
        }
        // Both pointers get owners before the entry is freed, so each way out of this round
        // releases them.
        quib::XPtr<char> key(e->key);
        quib::XPtr<disk_ref> ref(e->ref);
        xfree(e);
        if (!key) continue;
        if (!*key) {
            // Blocks no record names (a load that did not end well, or a
            // release held back while they were read): freed only.
            quib::ReadGuard config(config_lock);
            release_unrecorded(ref.get());
            continue;
        }
        my_xlog(LOG_STOR, "eraser(): Eraser got %s\n", key.get());
        // The lock order is config_lock, db_lock, then the storage lock inside erase_from_disk().
        // Holding db_lock throughout makes the get, the comparison and the delete one step for
        // others that take it.
        quib::ReadGuard config(config_lock);
        quib::WriteGuard db(quib::cycle.db_lock);
        if (ref) erase_from_disk(key.get(), ref.get());
    }
    return nullptr;
}

}  // extern "C"
