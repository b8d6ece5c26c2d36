// Blocks read in place by memory objects, and the releases held back for
// them.  A document mapped from its storage (or being written there as it
// arrives) is sent to clients straight from its blocks; if the eraser, the
// expiry or the disk cleaner freed them meanwhile, another document could
// be written over bytes a client is still being sent.  Few documents are
// big enough to be mapped, so a short list under one mutex does.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "modules/hooks.h"
#include "quib/log.h"
#include "storage/storage.h"
#include "util/raii.h"
#include "util/xstrdup.h"

namespace quib::storage {

namespace {

quib::Mutex pins_lock{quib::LockRank::pins};
std::vector<const disk_ref *> pins GUARDED_BY(pins_lock);  // owned by their objects
std::vector<disk_ref *> held_back GUARDED_BY(pins_lock);   // copies, owned here

// Whether two block lists (both increasing) share a block.
bool overlap(const disk_ref *a, const disk_ref *b) {
    if (a->storage_id != b->storage_id) return false;
    uint32_t i = 0, j = 0;
    while (i < a->blk_count && j < b->blk_count) {
        if (a->blocks[i] == b->blocks[j]) return true;
        if (a->blocks[i] < b->blocks[j]) ++i;
        else ++j;
    }
    return false;
}

bool pinned(const disk_ref *d) REQUIRES(pins_lock) {
    return std::any_of(pins.begin(), pins.end(), [d](const disk_ref *p) { return overlap(p, d); });
}

disk_ref *copy_of(const disk_ref *d) {
    const size_t bytes = ref_bytes(d->blk_count);
    auto *c = static_cast<disk_ref *>(xmalloc(bytes, "hold_back_release()"));
    if (c) std::memcpy(c, d, bytes);
    return c;
}

}  // namespace

void pin_blocks(const disk_ref *ref) {
    if (!ref) return;
    quib::MutexGuard g(pins_lock);
    pins.push_back(ref);
}

void unpin_blocks(const disk_ref *ref) {
    if (!ref) return;
    std::vector<disk_ref *> free_now;
    {
        quib::MutexGuard g(pins_lock);
        pins.erase(std::remove(pins.begin(), pins.end(), ref), pins.end());
        for (auto it = held_back.begin(); it != held_back.end();) {
            if (pinned(*it)) {
                ++it;
                continue;
            }
            free_now.push_back(*it);
            it = held_back.erase(it);
        }
    }
    // The eraser frees them with the locks it takes anyway: the caller may
    // hold an object's or a row's lock here.
    for (disk_ref *d : free_now) {
        char *none = quib::xstrdup("", "unpin_blocks()");
        if (!none || put_on_eraser_queue(none, d) != 0) {
            my_xlog(LOG_SEVERE, "unpin_blocks(): %u blocks stay used until the next storage check.\n",
                    d->blk_count);
            xfree(none);
            xfree(d);
        }
    }
}

bool hold_back_release(const disk_ref *d) {
    quib::MutexGuard g(pins_lock);
    if (!pinned(d)) return false;
    if (disk_ref *c = copy_of(d)) held_back.push_back(c);
    return true;
}

void count_pinned(uint32_t id, uint8_t *used, uint32_t total) {
    quib::MutexGuard g(pins_lock);
    auto mark = [&](const disk_ref *d) {
        if (d->storage_id != id) return;
        for (uint32_t i = 0; i < d->blk_count; ++i)
            if (d->blocks[i] < total && used[d->blocks[i]] == 0) used[d->blocks[i]] = 1;
    };
    for (const disk_ref *p : pins) mark(p);
    for (const disk_ref *h : held_back) mark(h);
}

void release_unrecorded(disk_ref *ref) {
    if (!ref) return;
    storage_st *s = storage_by_id(ref->storage_id);
    if (!s) return;
    quib::WriteGuard g(s->lock);
    if (!(s->flags & STORAGE_READY) || !ref_is_sane(ref, ref_bytes(ref->blk_count), s)) return;
    if (release_blks(s, ref) == 0)
        my_xlog(LOG_STOR | LOG_DBG, "release_unrecorded(): %u blocks freed.\n", ref->blk_count);
}

}  // namespace quib::storage
