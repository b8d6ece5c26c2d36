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

// The blocks memory objects read in place, and the releases that wait for
// them: written by loaders and the objects' last readers, read by the
// storage check.
struct Pins {
    quib::Mutex lock{quib::LockRank::pins};
    std::vector<const disk_ref *> pins;  // under lock; owned by their objects
    std::vector<disk_ref *> held_back;   // under lock; copies, owned here
};
constinit Pins the_pins;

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

bool pinned(const Pins &p, const disk_ref *d) {
    return std::any_of(p.pins.begin(), p.pins.end(), [d](const disk_ref *q) { return overlap(q, d); });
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
    quib::MutexGuard g(the_pins.lock);
    the_pins.pins.push_back(ref);
}

void unpin_blocks(const disk_ref *ref) {
    if (!ref) return;
    std::vector<disk_ref *> free_now;
    {
        Pins &p = the_pins;
        quib::MutexGuard g(p.lock);
        p.pins.erase(std::remove(p.pins.begin(), p.pins.end(), ref), p.pins.end());
        for (auto it = p.held_back.begin(); it != p.held_back.end();) {
            if (pinned(p, *it)) {
                ++it;
                continue;
            }
            free_now.push_back(*it);
            it = p.held_back.erase(it);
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
    quib::MutexGuard g(the_pins.lock);
    if (!pinned(the_pins, d)) return false;
    if (disk_ref *c = copy_of(d)) the_pins.held_back.push_back(c);
    return true;
}

void count_pinned(uint32_t id, uint8_t *used, uint32_t total) {
    quib::MutexGuard g(the_pins.lock);
    auto mark = [&](const disk_ref *d) {
        if (d->storage_id != id) return;
        for (uint32_t i = 0; i < d->blk_count; ++i)
            if (d->blocks[i] < total && used[d->blocks[i]] == 0) used[d->blocks[i]] = 1;
    };
    for (const disk_ref *p : the_pins.pins) mark(p);
    for (const disk_ref *h : the_pins.held_back) mark(h);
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
