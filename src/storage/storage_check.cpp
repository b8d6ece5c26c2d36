// Start-up of the storages: the check of each block map against the index
// records that name the storage (with repair), initialisation, and closing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/abi_records.h"
#include "util/cycle_state.h"
#include "util/flags.h"
#include "modules/hooks.h"
#include "quib/core.h"
#include "quib/log.h"
#include "storage/storage.h"
#include "util/raii.h"

using namespace quib::storage;

namespace {

constexpr int kMilestone = LOG_NOTICE | LOG_INFO | LOG_DBG;

bool stop_asked() { return quib::flag_is_set(killed) || quib::flag_is_set(huped); }

// Shuts the index after it failed the check: no storage can trust it.
void drop_index() {
    db_mod_close();
    quib::cycle.storage_index_open.store(false);
}

// The check's private view of one storage.
struct CheckCopy {
    storage_st           rec{};   // offset, super; fd is the private one
    std::vector<uint32_t> map;
    std::vector<uint8_t>  refs;   // records naming each block (0, 1, briefly 2)
};

// Undoes the counting of blocks[0..last] of a record that is being dropped.
void uncount(CheckCopy &c, const disk_ref *ref, uint32_t last) {
    for (uint32_t j = 0; j <= last; ++j) --c.refs[ref->blocks[j]];
}

// Counts one record of this storage; a record that cannot stand is deleted
// through the cursor.
void take_record(CheckCopy &c, void *cursor, const disk_ref *ref, size_t bytes, int k) {
    if (!ref_is_sane(ref, bytes, &c.rec)) {
        my_xlog(LOG_SEVERE, "check_storage(): Error: Bad record %d\n", k);
        db_mod_cursor_del(cursor);
        my_xlog(kMilestone, "check_storage(): Resolved.\n");
        return;
    }
    for (uint32_t i = 0; i < ref->blk_count; ++i) {
        const uint32_t b = ref->blocks[i];
        if (++c.refs[b] > 1) {
            // The block belongs to an earlier record, which keeps it.
            my_xlog(kMilestone, "check_storage(): Crossref.\n");
            uncount(c, ref, i);
            db_mod_cursor_del(cursor);
            my_xlog(kMilestone, "check_storage(): Resolved.\n");
            return;
        }
    }
    // The map reaches the file only at sync points, the record right after
    // the document's bytes: a record whose blocks the map on disk still
    // calls free was stored after the last sync (a crash came between).
    // The record is right and the map is rebuilt from the records below.
    for (uint32_t i = 0; i < ref->blk_count; ++i) {
        if (!test_bit(c.map.data(), ref->blocks[i])) {
            my_xlog(kMilestone, "check_storage(): Free block in object %d: stored after the last map sync, kept.\n",
                    k);
            break;
        }
    }
}

// After the walk: the map and free count the surviving records imply.
// Returns true when the stored copy was already right.
bool map_matches_records(CheckCopy &c) {
    const uint32_t total = c.rec.super.total;
    const uint32_t m = map_blocks(total);
    std::vector<uint32_t> want(c.map.size(), 0);
    set_bits(want.data(), 0, m + 1);
    uint32_t used = 0;
    for (uint32_t b = m + 1; b < total; ++b)
        if (c.refs[b]) { set_bits(want.data(), b, 1); ++used; }
    const uint32_t free_by_index = total - 1 - m - used;
    my_xlog(kMilestone, "check_storage(): Found %d free blocks in map, %d in superblock\n",
            static_cast<int>(free_by_index), static_cast<int>(c.rec.super.free));
    // Bits past `total` in the last word are not blocks.
    if (total % 32) {
        const uint32_t keep = (1u << (total % 32)) - 1;
        c.map.back() &= keep;
    }
    if (free_by_index == c.rec.super.free && want == c.map) {
        my_xlog(kMilestone, "check_storage(): Free list ok.\n");
        return true;
    }
    my_xlog(kMilestone, "check_storage(): Fixing free map.\n");
    c.map = std::move(want);
    c.rec.super.free = free_by_index;
    return false;
}

}  // namespace

extern "C" {

void check_storage(storage_st *s) {
    QUIB_CHECK_RECORD_OR_NULL(s);
    if (!s || !quib::cycle.storage_index_open.load()) return;
    s->flags &= ~STORAGE_CHECKED;
    if (!s->path || !*s->path) return;
    quib::Fd fd(::open(s->path, O_RDWR));
    if (!fd.valid()) return;
    set_disk_state("Checking storage %s", s->path);

    CheckCopy c;
    c.rec.path = s->path;
    c.rec.offset = s->offset;
    c.rec.fd = fd.get();
    unsigned char raw[kSuperBytes];
    if (!read_all(fd.get(), raw, sizeof raw, s->offset)) {
        my_xlog(LOG_SEVERE, "check_storage(): Can't read super: %m\n");
        return;
    }
    c.rec.super = decode_super(raw);
    const char *why = nullptr;
    if (!super_is_sane(c.rec.super, &why)) {
        if (c.rec.super.magic != STORAGE_MAGIC) my_xlog(LOG_SEVERE, "check_storage(): Wrong magic.\n");
        else my_xlog(LOG_SEVERE, "check_storage(): %s in %s.\n", why, s->path);
        return;
    }
    if (!file_covers_storage(fd.get(), s, c.rec.super, "check_storage")) return;
    const superb &sb = c.rec.super;
    my_xlog(kMilestone, "check_storage(): Checking storage %s\n", s->path);
    my_xlog(kMilestone, "check_storage(): Super: %d total\n", static_cast<int>(sb.total));
    my_xlog(kMilestone, "check_storage():        %d free\n", static_cast<int>(sb.free));
    my_xlog(kMilestone, "check_storage():        %d blk size\n", static_cast<int>(sb.blk_size));
    my_xlog(kMilestone, "check_storage():        %x - magic\n", sb.magic);

    my_xlog(kMilestone, "check_storage(): Read map.\n");
    c.map.assign(map_words(sb.total), 0);
    if (!read_all(fd.get(), c.map.data(), map_bytes(sb.total), block_pos(&c.rec, 1))) {
        my_xlog(LOG_SEVERE, "check_storage(): Can't read map %d to %p: %d, %m.\n",
                static_cast<int>(map_bytes(sb.total)), static_cast<void *>(c.map.data()), -1);
        return;
    }
    my_xlog(kMilestone, "check_storage(): Done.\n");
    c.refs.assign(sb.total, 0);

    int records = 0;
    bool checked = false;
    if (void *cursor = db_mod_cursor_open(1); !cursor) {
        my_xlog(LOG_SEVERE, "check_storage(): Can't create cursor for checking.\n");
        drop_index();
    } else {
        int k = 0;
        for (;;) {
            if (stop_asked()) {
                db_mod_cursor_close(cursor);
                break;
            }
            db_api_arg key{}, data{};
            const int rc = db_mod_cursor_get(cursor, &key, &data);
            quib::XPtr<void> key_mem(key.data), data_mem(data.data);
            if (rc == DB_API_RES_OK) {
                ++records;
                const auto *ref = static_cast<const disk_ref *>(data.data);
                const size_t bytes = data.size > 0 ? static_cast<size_t>(data.size) : 0;
                if (!ref || bytes < kRefHeader) {
                    // Nobody's record: unreadable for every storage.
                    my_xlog(LOG_SEVERE, "check_storage(): Error: Short record dropped.\n");
                    db_mod_cursor_del(cursor);
                    continue;
                }
                if (ref->storage_id != sb.id) continue;
                take_record(c, cursor, ref, bytes, ++k);
                continue;
            }
            if (rc == DB_API_RES_NOTFOUND) {
                my_xlog(LOG_SEVERE, "check_storage(): Done with it.\n");
                db_mod_cursor_close(cursor);
                // Blocks of documents still being written or read in place
                // have no record yet, or one being removed: still used.
                count_pinned(sb.id, c.refs.data(), sb.total);
                if (!map_matches_records(c)) {
                    c.rec.map = c.map.data();
                    write_super(&c.rec);
                    sync_map(&c.rec);
                    my_xlog(kMilestone, "check_storage(): Fixed.\n");
                }
                checked = true;
                break;
            }
            my_xlog(LOG_SEVERE, "check_storage(): Can't find url: %d\n", rc);
            db_mod_cursor_close(cursor);
            drop_index();
            break;
        }
    }
    my_xlog(LOG_STOR, "Total %d entries\n", records);
    if (checked) s->flags |= STORAGE_CHECKED;
}

void init_storage(storage_st *s) {
    QUIB_CHECK_RECORD_OR_NULL(s);
    if (!s || !(s->flags & STORAGE_CHECKED)) return;
    quib::WriteGuard g(s->lock);
    auto unusable = [s] {
        my_xlog(LOG_SEVERE, "init_storage(): Storage %s unusable.\n", s->path ? s->path : "");
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
        free_storage_memory(s);
        s->flags = 0;
    };
    if (!s->path || !*s->path) {
        my_xlog(LOG_SEVERE, "init_storage(): No path for storage.\n");
        return unusable();
    }
    s->fd = ::open(s->path, O_RDWR);
    if (s->fd < 0) {
        my_xlog(LOG_SEVERE, "init_storage(): Can't open storage: %m\n");
        return unusable();
    }
    unsigned char raw[kSuperBytes];
    if (!read_all(s->fd, raw, sizeof raw, s->offset)) {
        my_xlog(LOG_SEVERE, "init_storage(): Can't read super: %m\n");
        return unusable();
    }
    s->super = decode_super(raw);
    const char *why = nullptr;
    if (!super_is_sane(s->super, &why)) {
        if (s->super.magic != STORAGE_MAGIC) my_xlog(LOG_SEVERE, "init_storage(): Wrong magic.\n");
        else my_xlog(LOG_SEVERE, "init_storage(): %s in %s.\n", why, s->path);
        std::memset(&s->super, 0, sizeof s->super);
        return unusable();
    }
    if (!file_covers_storage(s->fd, s, s->super, "init_storage")) {
        std::memset(&s->super, 0, sizeof s->super);
        return unusable();
    }
    const uint32_t total = s->super.total;
    s->map = static_cast<uint32_t *>(xmalloc(static_cast<int>(map_bytes(total)), "init_storage(): map"));
    if (!s->map || !read_all(s->fd, s->map, map_bytes(total), block_pos(s, 1))) return unusable();
    // The super block and the map cannot be trusted blindly: blocks 0..M
    // must be marked and the free count must agree with the map.
    const uint32_t m = map_blocks(total);
    uint32_t free_bits = 0;
    for (uint32_t b = m + 1; b < total; ++b) free_bits += !test_bit(s->map, b);
    if (free_bits != s->super.free) {
        my_xlog(LOG_SEVERE, "init_storage(): Free count %u of %s disagrees with its map (%u).\n",
                s->super.free, s->path, free_bits);
        s->super.free = free_bits;
    }
    set_bits(s->map, 0, m + 1);
    s->size = static_cast<int64_t>(total) * kBlk;
    const size_t segs = (total >> kSegShift) + 1;
    s->segmap = static_cast<int *>(xmalloc(static_cast<int>(segs * sizeof(int)), "init_storage(): segmap"));
    if (s->segmap) {
        my_xlog(kMilestone, "init_storage(): Build seg map.\n");
        std::memset(s->segmap, 0, segs * sizeof(int));
        for (uint32_t b = 0; b < total; ++b)
            if (!test_bit(s->map, b)) ++s->segmap[b >> kSegShift];
    }
    my_xlog(kMilestone, "init_storage(): Storage %s ready.\n", s->path);
    s->flags = STORAGE_READY;
}

void *prep_storages(void *) {
    quib::ReadGuard config(config_lock);
    quib::cycle.storages_ready.store(false);
    storage_shared.generation.fetch_add(1);
    storage_shared.index_disabled.store(false);
    if (skip_check) {
        for (storage_st *s = storages; s; s = s->next) s->flags |= STORAGE_CHECKED;
    } else {
        quib::MutexGuard g(quib::cycle.storage_check_lock);
        quib::cycle.storage_check_in_progress = true;
        for (storage_st *s = storages; s && !stop_asked(); s = s->next) check_storage(s);
        quib::cycle.storage_check_in_progress = false;
    }
    for (storage_st *s = storages; s; s = s->next) init_storage(s);
    {
        quib::MutexGuard g(quib::cycle.storage_check_lock);
        quib::cycle.storage_check_in_progress = false;
    }
    quib::cycle.storages_ready.store(true);
    set_disk_state("Storages checked");
    my_xlog(kMilestone, "prep_storages(): Storages checked.\n");
    return nullptr;
}

// The caller holds s->lock for writing.
void close_storage_file(storage_st *s) {
    if (!s) return;
    if (s->flags & STORAGE_READY) {
        write_super(s);
        sync_map(s);
    }
    if (s->fd >= 0) {
        ::fsync(s->fd);
        ::close(s->fd);
    }
    s->fd = -1;
    free_storage_memory(s);
    s->flags = 0;
}

}  // extern "C"
