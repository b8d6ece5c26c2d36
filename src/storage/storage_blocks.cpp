// Block map, super block encoding, allocation and release of blocks.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "util/abi_records.h"
#include "util/cycle_state.h"
#include "quib/log.h"
#include "quib/util.h"
#include "storage/storage.h"
#include "util/raii.h"

using namespace quib::storage;

extern "C" {
// Keeps the on-disk bookkeeping of storages in step with its copy in memory: the super block, a
// bitmap with one bit per block (set means used) and an optional count of free blocks per segment.
// Allocation picks clear bits, sets them and returns a disk_ref naming the blocks; release clears
// them again. Both also adjust super.free and the segment count, and those three must agree.
// Changes stay in memory until write_super and sync_map store them. Allocation and release take no
// lock themselves, while sync_storages holds s->lock for writing as it saves.
char disk_state_string[260] = "";
}

namespace quib::storage {

constinit StorageShared storage_shared;

// Both conditions are needed: a failed check clears storage_index_open, while index_disabled is a
// separate switch that prep_storages resets at each start.
bool index_usable() { return quib::cycle.storage_index_open.load() && !storage_shared.index_disabled.load(); }

// Formats into a private line, so the lock is held only for the copy. Text beyond 259 characters
// is cut.
void set_disk_state(const char *fmt, ...) {
    char line[sizeof disk_state_string] = {};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // Writers (the storage check, the disk cleaner) take turns; readers may
    // see a line half-written, but every byte after its text is NUL, so
    // what they read ends within the array.
    quib::MutexGuard g(storage_shared.disk_state_lock);
    std::memcpy(disk_state_string, line, sizeof line);
}

namespace {
void put_le(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get_le(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

// The magic goes out high byte first, the other fields low byte first: 0x01020304 is stored as 01
// 02 03 04 in the magic but as 04 03 02 01 in id. Shifts make the layout independent of the host's
// byte order. decode_super must use the same offsets.
void encode_super(const superb &s, unsigned char out[kSuperBytes]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(s.magic >> (24 - 8 * i));
    put_le(out + 4, s.id);
    put_le(out + 8, s.total);
    put_le(out + 12, s.free);
    put_le(out + 16, s.blk_size);
    put_le(out + 20, s.reserved);
    put_le(out + 24, s.total_copy);
}

superb decode_super(const unsigned char in[kSuperBytes]) {
    superb s{};
    s.magic = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
    s.id = get_le(in + 4);
    s.total = get_le(in + 8);
    s.free = get_le(in + 12);
    s.blk_size = get_le(in + 16);
    s.reserved = get_le(in + 20);
    s.total_copy = get_le(in + 24);
    return s;
}

// The first failing test supplies the reason, and *why becomes null on success. Callers may pass a
// null why. The free count is bounded by what remains after block 0 and the map blocks.
bool super_is_sane(const superb &s, const char **why) {
    const char *w = nullptr;
    if (s.magic != STORAGE_MAGIC) w = "Wrong magic";
    else if (s.blk_size != kBlk) w = "Wrong block size";
    else if (s.total < 2 || s.total != s.total_copy) w = "Wrong block count";
    else if (s.free > s.total - 1 - map_blocks(s.total)) w = "Wrong free count";
    if (why) *why = w;
    return w == nullptr;
}

bool ref_is_sane(const disk_ref *ref, size_t bytes, const storage_st *s) {
    // The length is tested before blk_count is read, and blk_count is bounded before ref_bytes
    // uses it.
    if (!ref || bytes < kRefHeader) return false;
    const uint32_t n = ref->blk_count;
    if (n == 0 || n > kMaxRefBlocks || bytes != ref_bytes(n)) return false;
    // The size must need exactly n blocks: with n = 3 it must exceed two blocks' bytes and be at
    // most three blocks' bytes.
    if (ref->size == 0 || ref->size > static_cast<uint64_t>(n) * kBlk ||
        ref->size <= static_cast<uint64_t>(n - 1) * kBlk)
        return false;
    // Starting from 0 and demanding strict growth refuses block 0 and duplicates: 9, 12, 12 fails
    // at the third entry. It also means that the range check below needs only the first and last
    // block.
    uint32_t prev = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t b = ref->blocks[i];
        if (b <= prev) return false;
        prev = b;
    }
    // Without a storage only the record's own shape is checked, not whether its blocks lie in the
    // data area.
    if (s) {
        const uint32_t total = s->super.total;
        if (ref->blocks[0] <= map_blocks(total) || prev >= total) return false;
    }
    return true;
}

bool file_covers_storage(int fd, const storage_st *s, const superb &sb, const char *who) {
    // lseek rather than fstat: a storage may live on a device, whose size
    // fstat does not give.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // Widened before multiplying, so that a large storage does not wrap at 32 bits. A failed lseek
    // leaves end at -1 and is refused too.
    const long long want = static_cast<long long>(s->offset) + static_cast<long long>(sb.total) * kBlk;
    if (end >= 0 && static_cast<long long>(end) >= want) return true;
    my_xlog(LOG_SEVERE, "%s(): Storage %s is shorter (%lld bytes) than its super block says (%lld bytes).\n",
            who, s->path ? s->path : "", static_cast<long long>(end), want);
    return false;
}

namespace {

// All len bytes at pos through io (pread or pwrite), across short transfers
// and interruptions.
template <typename Byte, typename Io> bool transfer_all(Io io, int fd, Byte *p, size_t len, off_t pos) {
    while (len > 0) {
        const ssize_t r = io(fd, p, len, pos);
        // Nothing was transferred, so the same position is tried again.
        if (r < 0 && errno == EINTR) continue;
        // Zero counts as failure, as when pread meets the end of the file; otherwise the loop
        // would never finish. Part of the buffer may already have been transferred.
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
        pos += r;
    }
    return true;
}

}  // namespace

bool read_all(int fd, void *buf, size_t len, off_t pos) {
    return transfer_all(::pread, fd, static_cast<char *>(buf), len, pos);
}

bool write_all(int fd, const void *buf, size_t len, off_t pos) {
    return transfer_all(::pwrite, fd, static_cast<const char *>(buf), len, pos);
}

// The null pointers matter: allocation and release refuse a storage without a map, and the segment
// count is skipped when absent. The file descriptor stays open.
void free_storage_memory(storage_st *s) {
    xfree(s->map);
    s->map = nullptr;
    xfree(s->segmap);
    s->segmap = nullptr;
}

}  // namespace quib::storage

namespace {
[[noreturn]] void die_inconsistent() {
    flush_log_file(&debug_log);
    std::exit(1);
}
}  // namespace

extern "C" {

// Block 37 is bit 5 of word 1. No bounds are checked here, so callers keep b below the storage's
// total.
int test_bit(const uint32_t *map, unsigned b) { return (map[b / 32] >> (b % 32)) & 1u; }

void set_bits(uint32_t *map, unsigned from, unsigned count) {
    for (unsigned b = from; b < from + count; ++b) map[b / 32] |= 1u << (b % 32);
}

void clear_bits(uint32_t *map, unsigned from, unsigned count) {
    for (unsigned b = from; b < from + count; ++b) map[b / 32] &= ~(1u << (b % 32));
}

// Finds the lowest clear bit in [from, to). Returning 0 for "none" works because block 0 holds the
// super block and is never free.
unsigned find_free_bit(storage_st *s, uint32_t *map, unsigned from, unsigned to) {
    if (!map || from >= to) return 0;
    if (s && s->segmap) {
        // Skips whole segments that have no free block. Only the leading ones are skipped; from
        // there the map is scanned word by word.
        while (s->segmap[from >> kSegShift] == 0) {
            from = ((from >> kSegShift) + 1) << kSegShift;
            if (from >= to) return 0;
        }
    }
    for (unsigned w = from / 32; w <= (to - 1) / 32; ++w) {
        uint32_t used = map[w];
        // Blocks outside the range are treated as used. For from = 37, word 1 gets mask 0x1f,
        // hiding blocks 32 to 36; for to = 70, word 2 hides its bits from 6 up. A to divisible by
        // 32 needs no mask, as its last word is wholly in range.
        if (w == from / 32) used |= (1u << (from % 32)) - 1;       // below from
        if (w == (to - 1) / 32 && (to % 32) != 0) used |= ~((1u << (to % 32)) - 1);  // at/after to
        if (used != 0xffffffffu) return w * 32 + static_cast<unsigned>(__builtin_ctz(~used));
    }
    my_xlog(LOG_SEVERE, "find_free_bit(): Failed to find\n");
    return 0;
}

// Takes the n lowest free blocks, adjacent or not, in ascending order, as ref_is_sane demands.
// Only blocks and blk_count are filled in; the rest of the record is zero.
disk_ref *request_free_blks(storage_st *s, unsigned n) {
    QUIB_CHECK_RECORD_OR_NULL(s);
    if (!s || !(s->flags & STORAGE_READY) || !s->map || n == 0 || n > kMaxRefBlocks) return nullptr;
    if (s->super.free < n) return nullptr;
    auto *d = static_cast<disk_ref *>(xmalloc(ref_bytes(n), "request_free_blks(): 1"));
    if (!d) return nullptr;
    std::memset(d, 0, ref_bytes(n));
    unsigned prev = 0;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned b = find_free_bit(s, s->map, prev + 1, s->super.total);
        // The free count promised more blocks than the map holds. The map has not been touched
        // yet, so dropping the record is enough.
        if (b == 0) {
            my_xlog(LOG_SEVERE, "request_free_blks(): Severe error on block %u\n", n - i);
            xfree(d);
            return nullptr;
        }
        d->blocks[i] = b;
        prev = b;
    }
    s->super.free -= n;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned b = d->blocks[i];
        if (b == 0) {
            my_xlog(LOG_SEVERE, "request_free_blks(): Try to set 0 bit.\n");
            die_inconsistent();
        }
        // The bit was clear when chosen. Going on with a busy one would give the same block to two
        // records, so the process ends.
        if (test_bit(s->map, b)) {
            my_xlog(LOG_SEVERE, "request_free_blks(): Trying to set busy bit %d\n", b);
            die_inconsistent();
        }
        set_bits(s->map, b, 1);
        if (s->segmap) --s->segmap[b >> kSegShift];
    }
    d->blk_count = n;
    return d;
}

// Returns 0 when the blocks were freed or their release was held back, and -1 when refused. A null
// or empty record, or block 0 in it, ends the process instead.
int release_blks(storage_st *s, disk_ref *d) {
    QUIB_CHECK_RECORD_OR_NULL(s);
    if (!s || !(s->flags & STORAGE_READY) || !s->map) {
        std::fputs("release_blks(): Failed to release blks.\n", stderr);
        return -1;
    }
    if (!d) {
        my_xlog(LOG_SEVERE, "release_blks(): Fatal: zero disk_ref.\n");
        die_inconsistent();
    }
    if (d->blk_count == 0) {
        my_xlog(LOG_SEVERE, "release_blks(): Fatal: why to release 0 blks.\n");
        die_inconsistent();
    }
    // All blocks are checked before any bit changes, so a refused record leaves the map and counts
    // as they were.
    for (uint32_t i = 0; i < d->blk_count; ++i) {
        const uint32_t b = d->blocks[i];
        if (b == 0) {
            my_xlog(LOG_SEVERE, "release_blks(): Fatal: attempt to release 0 blk.\n");
            die_inconsistent();
        }
        // A record from outside that names a block beyond the storage or a
        // block already free is refused whole: freeing it would corrupt
        // the free count.
        if (b >= s->super.total || !test_bit(s->map, b)) {
            my_xlog(LOG_SEVERE, "release_blks(): Bad block %u in record.\n", b);
            return -1;
        }
    }
    // A client may still be sent these blocks' bytes: they go when it is done.
    if (hold_back_release(d)) return 0;
    s->super.free += d->blk_count;
    for (uint32_t i = 0; i < d->blk_count; ++i) {
        const uint32_t b = d->blocks[i];
        clear_bits(s->map, b, 1);
        if (s->segmap) {
            const int c = ++s->segmap[b >> kSegShift];
            // A segment with more free blocks than its size means the counts no longer match the
            // map.
            if (c > kSegSize) {
                my_xlog(LOG_SEVERE, "release_blks(): segmap[%d]=%d\n", b, c);
                flush_log_file(&debug_log);
                std::abort();
            }
        }
    }
    return 0;
}

disk_ref *request_free_runs(storage_st *s, unsigned n, unsigned min_run) {
    return s ? quib::storage::request_free_runs_from(s, n, min_run, map_blocks(s->super.total) + 1) : nullptr;
}

}  // extern "C"

// Prefers contiguous blocks: free runs shorter than min_run are passed over unless they complete
// the request. With n = 10, min_run = 4 and free runs of 3, 6 and 8, it skips the 3, takes the 6,
// then 4 of the 8. The search does not wrap round, so it can fail although enough blocks are free
// below from.
disk_ref *quib::storage::request_free_runs_from(storage_st *s, unsigned n, unsigned min_run, uint32_t from) {
    QUIB_CHECK_RECORD_OR_NULL(s);
    if (!s || !(s->flags & STORAGE_READY) || !s->map || n == 0 || n > kMaxRefBlocks) return nullptr;
    if (s->super.free < n) return nullptr;
    const uint32_t total = s->super.total;
    const uint32_t *map = s->map;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    unsigned got = 0;
    // A start inside the super block or map is moved up to the first data block.
    uint32_t b = std::max(from, map_blocks(total) + 1);
    while (got < n && b < total) {
        while (b < total && test_bit(map, b)) b = (b % 32 == 0 && map[b / 32] == 0xffffffffu) ? b + 32 : b + 1;
        const uint32_t start = b;
        const unsigned want = n - got;
        while (b < total && b - start < want && !test_bit(map, b)) ++b;
        const uint32_t len = b - start;
        // The skip above stops at a free block or past the end, so an empty run means the end was
        // reached.
        if (len == 0) break;
        if (len >= min_run || len == want) {
            runs.emplace_back(start, len);
            got += len;
        }
    }
    // Nothing has been marked so far, so giving up needs no undoing.
    if (got < n) return nullptr;
    auto *d = static_cast<disk_ref *>(xmalloc(ref_bytes(n), "request_free_runs(): 1"));
    if (!d) return nullptr;
    std::memset(d, 0, ref_bytes(n));
    unsigned i = 0;
    for (const auto &[start, len] : runs)
        for (uint32_t k = 0; k < len; ++k) {
            const uint32_t blk = start + k;
            d->blocks[i++] = blk;
            set_bits(s->map, blk, 1);
            if (s->segmap) --s->segmap[blk >> kSegShift];
        }
    s->super.free -= n;
    d->blk_count = n;
    return d;
}

extern "C" {

// The storage's flags are not looked at, so one that is not ready can be returned; allocation and
// release test STORAGE_READY themselves.
storage_st *storage_by_id(uint32_t id) {
    // Swap-out, lookups, the eraser and the cleaner find their storage here.
    for (storage_st *s = storages; s; s = s->next) {
        QUIB_CHECK_RECORD(s);
        if (s->super.id == id) return s;
    }
    return nullptr;
}

// A failed write is only logged. The check also calls this with its private copy, which has its
// own descriptor.
void write_super(storage_st *s) {
    if (!s || s->fd < 0) return;
    unsigned char raw[kSuperBytes];
    encode_super(s->super, raw);
    if (!write_all(s->fd, raw, sizeof raw, s->offset))
        my_xlog(LOG_SEVERE, "write_super(): Can't write super for %s: %m\n", s->path);
}

// The map starts at block 1 and is written as raw words in the host's byte order, unlike the super
// block.
void sync_map(storage_st *s) {
    if (!s || s->fd < 0 || !s->map) return;
    if (!write_all(s->fd, s->map, map_bytes(s->super.total), block_pos(s, 1)))
        my_xlog(LOG_SEVERE, "Can't sync map\n");
}

void sync_storages(void) {
    for (storage_st *s = storages; s; s = s->next) {
        // Keeps the super block and map of one storage from the same moment. They are still two
        // writes without an fsync; init_storage recounts the free bits if the two disagree later.
        quib::WriteGuard g(s->lock);
        if (!(s->flags & STORAGE_READY)) continue;
        write_super(s);
        sync_map(s);
    }
}

}  // extern "C"
