// Storage files: fixed-size blocks, a super block and a bitmap of used
// blocks; the disk_ref record that says where a stored document lives; the
// process-wide storage state shared by the start-up check, swap-out, lookups
// and the eraser.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cache/engine_deps.h"
#include "quib/cache.h"
#include "quib/config.h"
#include "util/raii.h"

// Where a stored document lives; also the value kept in the storage index.
// 24 + 4 * blk_count bytes of 32-bit little-endian words.
struct disk_ref {
    uint32_t blk_count;
    uint32_t storage_id;
    uint32_t size;
    uint32_t expires;
    uint32_t stored;
    uint32_t reserved;
    uint32_t blocks[];
};

extern "C" {

// A line for the control module: what the storage code did last.
void     do_format_storages(void);
void    *prep_storages(void *);
void     check_storage(storage_st *s);
void     init_storage(storage_st *s);
disk_ref *request_free_blks(storage_st *s, unsigned n);
// n blocks in runs of consecutive blocks, none shorter than min_run except
// the last, lowest first; the caller holds s->lock for writing.
disk_ref *request_free_runs(storage_st *s, unsigned n, unsigned min_run);
int      release_blks(storage_st *s, disk_ref *d);
unsigned find_free_bit(storage_st *s, uint32_t *map, unsigned from, unsigned to);
storage_st *storage_by_id(uint32_t id);
void     write_super(storage_st *s);
void     sync_map(storage_st *s);
void     close_storage_file(storage_st *s);
void     sync_storages(void);
int      test_bit(const uint32_t *map, unsigned b);
void     set_bits(uint32_t *map, unsigned from, unsigned count);
void     clear_bits(uint32_t *map, unsigned from, unsigned count);

unsigned move_obj_to_storage(mem_obj *obj, storage_st **where, disk_ref **ref);
int      erase_from_disk(char *key, disk_ref *ref);
void    *eraser_thread(void *);
void     check_expire(void);
// Called after blocks of s were taken (its lock held): wakes the disk
// cleaner when s runs short of free space.
void     storage_space_taken(const storage_st *s);
void    *clean_disk_thread(void *);

}  // extern "C"

namespace quib::storage {

inline constexpr unsigned kBlk = STORAGE_BLK_SIZE;
inline constexpr size_t kSuperBytes = 28;
inline constexpr size_t kRefHeader = 24;
inline constexpr unsigned kSegShift = 16;  // BLK_SEG_SIZE = 65536 blocks
inline constexpr int kSegSize = 1 << kSegShift;
// Largest document a record may describe: blocks and sizes stay in int.
inline constexpr uint32_t kMaxRefBlocks = 0x7fffffffu / kBlk;
// Largest storage: the super block counts its blocks in 32 bits.
inline constexpr uint32_t kMaxStorageBlocks = UINT32_MAX;

// Map words, map bytes and map blocks (M) of a storage of `total` blocks.
inline size_t map_words(uint32_t total) { return (static_cast<size_t>(total) + 31) / 32; }
inline size_t map_bytes(uint32_t total) { return map_words(total) * 4; }
inline uint32_t map_blocks(uint32_t total) {
    return static_cast<uint32_t>((map_bytes(total) + kBlk - 1) / kBlk);
}
inline size_t ref_bytes(uint32_t n) { return kRefHeader + 4 * static_cast<size_t>(n); }

// 28 bytes of a super block: magic most significant byte first, the rest
// little-endian.
void encode_super(const superb &s, unsigned char out[kSuperBytes]);
superb decode_super(const unsigned char in[kSuperBytes]);
// Whether a super block read from a file can be used: magic, block size,
// total >= 2 and total_copy, free within range.  `why` names the fault.
bool super_is_sane(const superb &s, const char **why);

// Whether `bytes` bytes at `ref` are a well-formed record: length matches
// blk_count, blocks strictly increasing, size fits the blocks.  With `s`,
// also that every block is a data block of that storage.
bool ref_is_sane(const disk_ref *ref, size_t bytes, const storage_st *s);

// Byte position of block b of s in its file.
inline off_t block_pos(const storage_st *s, uint32_t b) {
    return static_cast<off_t>(s->offset) + static_cast<off_t>(b) * kBlk;
}

// Whether the file behind fd reaches the end of the storage its super
// block describes; logs "<who>(): ..." naming the file when it does not.
bool file_covers_storage(int fd, const storage_st *s, const superb &sb, const char *who);

// Full pread/pwrite; true when every byte went.
bool read_all(int fd, void *buf, size_t len, off_t pos);
bool write_all(int fd, const void *buf, size_t len, off_t pos);

// What the storages share beside their list (the ABI's `storages`): the
// loaders, the index calls, the disk cleaner and the storage check read and
// write it.  Constant-initialised (storage_blocks.cpp).
struct StorageShared {
    // Index flag: disabled by a failed lookup until the next cycle.
    std::atomic<bool> index_disabled{false};
    // Changes at every start-up of the storages: a walk that paused knows
    // whether the storages it started with are still the ones in force.
    std::atomic<unsigned> generation{0};
    // Where the next document's blocks are looked for first.
    std::atomic<storage_st *> alloc_cursor{nullptr};
    // Writers of disk_state_string take turns.
    quib::Mutex disk_state_lock{quib::LockRank::storage_writers};
};
extern StorageShared storage_shared;

void set_disk_state(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Frees a storage's map and segment counters (no file access).
void free_storage_memory(storage_st *s);

}  // namespace quib::storage

namespace quib::storage {

// Blocks that a memory object reads in place (a document being written as
// it arrives, or a large one mapped from its storage).  While they are
// pinned, a release of any of them is held back until the last pin goes,
// and the start-up check counts them as used: nobody else gets them while
// a client may still be sent their bytes.
void pin_blocks(const disk_ref *ref);
void unpin_blocks(const disk_ref *ref);
// Whether any block of d (in storage d->storage_id) is pinned; if so a copy
// of d is kept and released when the pins go.  Caller holds the storage's
// lock.
bool hold_back_release(const disk_ref *d);
// Marks every pinned block of the storage `id` in `used` (one flag per block).
void count_pinned(uint32_t id, uint8_t *used, uint32_t total);
// Frees the blocks of a record no index entry names any more (eraser
// thread, with config_lock held for reading).
void release_unrecorded(disk_ref *ref);
// Maps the blocks of a stored document after its header block (the first
// `first` blocks, already in obj's chain) when it is longer than the load
// window; fd becomes the mapping's.  false: nothing changed.
bool map_stored_rest(mem_obj *obj, const disk_ref *ref, int64_t offset, quib::Fd &fd, uint32_t first);
// request_free_runs, taking only blocks from `from` on: a document that
// grows keeps its blocks in increasing order.
disk_ref *request_free_runs_from(storage_st *s, unsigned n, unsigned min_run, uint32_t from);
// Expiry of a document being stored now (the index record's `expires`).
uint32_t expiry_of(mem_obj *obj, time_t now);

}  // namespace quib::storage
