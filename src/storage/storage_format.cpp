// Formatting the configured storages (-z): super block, block map, and a
// file that covers the whole storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "modules/hooks.h"
#include "quib/log.h"
#include "storage/storage.h"
#include "util/raii.h"

using namespace quib::storage;

namespace {

constexpr int kMilestone = LOG_NOTICE | LOG_INFO | LOG_DBG;

// Bytes the storage covers, or -1 after logging why not.
long long storage_bytes(const storage_st *s) {
    if (s->size == -1) {
        quib::Fd fd(::open(s->path, O_RDWR | O_CREAT, 0600));
        if (!fd.valid()) {
            my_xlog(LOG_SEVERE, "do_format_storages(): Can't open file: %m\n");
            return -1;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            my_xlog(LOG_SEVERE, "do_format_storages(): Can't open file: %m\n");
            return -1;
        }
        return static_cast<long long>(st.st_size) - s->offset;
    }
    const long long want = static_cast<long long>(s->size) - s->offset;
    return (want + kBlk - 1) / kBlk * kBlk;
}

// A storage id not yet handed out in this run: the clock's microseconds.
constexpr uint32_t kIdRange = 1000000u;  // microseconds in a second

uint32_t fresh_id(std::vector<uint32_t> &given) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    uint32_t id = static_cast<uint32_t>(tv.tv_usec) % kIdRange;
    for (bool clash = true; clash;) {
        clash = false;
        for (uint32_t g : given)
            if (g == id) { id = (id + 1) % kIdRange; clash = true; }
    }
    given.push_back(id);
    return id;
}

// The id in the storage's current super block, when it has a sound one:
// the index may still hold records of it.
bool old_id(const storage_st *s, uint32_t *id) {
    quib::Fd fd(::open(s->path, O_RDONLY));
    unsigned char raw[kSuperBytes];
    if (!fd.valid() || !read_all(fd.get(), raw, sizeof raw, s->offset)) return false;
    const superb sb = decode_super(raw);
    if (!super_is_sane(sb, nullptr)) return false;
    *id = sb.id;
    return true;
}

// Records of storages formatted anew name blocks that are gone: they leave
// the index, which otherwise keeps records of storages it does not know.
void forget_records_of(const std::vector<uint32_t> &ids) {
    if (ids.empty() || !db_mod_open()) return;
    int dropped = 0;
    if (void *cursor = db_mod_cursor_open(0)) {
        for (;;) {
            db_api_arg key{}, data{};
            const int rc = db_mod_cursor_get(cursor, &key, &data);
            quib::XPtr<void> key_mem(key.data), data_mem(data.data);
            if (rc != DB_API_RES_OK) break;
            const auto *ref = static_cast<const disk_ref *>(data.data);
            if (!ref || data.size < static_cast<int>(kRefHeader)) continue;
            if (std::find(ids.begin(), ids.end(), ref->storage_id) == ids.end()) continue;
            db_mod_cursor_del(cursor);
            ++dropped;
        }
        db_mod_cursor_close(cursor);
    }
    db_mod_sync();
    db_mod_close();
    my_xlog(kMilestone, "do_format_storages(): %d index records of the formatted storages removed.\n", dropped);
}

// True when the storage was formatted.
bool format_one(storage_st *s, std::vector<uint32_t> &given) {
    if (!s->path || !*s->path) {
        my_xlog(LOG_SEVERE, "do_format_storages(): No path for storage.\n");
        return false;
    }
    const long long size = storage_bytes(s);
    if (size < 0) return false;
    const long long blocks = size / kBlk;
    if (blocks < 2) {
        my_xlog(LOG_SEVERE, "do_format_storages(): Storage size (%lld bytes) is too small, skip it.\n",
                static_cast<long long>(s->size));
        return false;
    }
    // The super block counts blocks in 32 bits.
    if (blocks > kMaxStorageBlocks) {
        my_xlog(LOG_SEVERE,
                "do_format_storages(): Storage size (%lld bytes) is too large for %s, skip it: at most %lld "
                "bytes (%u blocks of %u bytes).\n",
                size, s->path, static_cast<long long>(kMaxStorageBlocks) * kBlk, kMaxStorageBlocks, kBlk);
        return false;
    }
    my_xlog(kMilestone, "do_format_storages(): Formatting storage %s for %lld bytes\n", s->path, size);
    quib::Fd fd(::open(s->path, O_RDWR | O_CREAT, 0600));
    if (!fd.valid()) {
        my_xlog(LOG_SEVERE, "do_format_storages(): open(%s): %m\n", s->path);
        return false;
    }
    const off_t last = static_cast<off_t>(s->offset) + size - 1;
    const char zero = 0;
    if (!write_all(fd.get(), &zero, 1, last)) {
        my_xlog(LOG_SEVERE, "do_format_storages(): seek(%s, %lld): %m\n", s->path,
                static_cast<long long>(last));
        return false;
    }
    const uint32_t total = static_cast<uint32_t>(blocks);
    const uint32_t m = map_blocks(total);
    superb sb{};
    sb.magic = STORAGE_MAGIC;
    sb.id = fresh_id(given);
    sb.total = total;
    sb.free = total - 1 - m;
    sb.blk_size = kBlk;
    sb.total_copy = total;
    unsigned char raw[kSuperBytes];
    encode_super(sb, raw);
    if (!write_all(fd.get(), raw, sizeof raw, s->offset)) {
        my_xlog(LOG_SEVERE, "do_format_storages(): write super for %s: %m\n", s->path);
        return false;
    }
    std::vector<uint32_t> map(map_words(total), 0);
    set_bits(map.data(), 0, m + 1);
    if (!write_all(fd.get(), map.data(), map_bytes(total), static_cast<off_t>(s->offset) + kBlk)) {
        my_xlog(LOG_SEVERE, "do_format_storages(): write map for %s: %m\n", s->path);
        return false;
    }
    return true;
}

}  // namespace

extern "C" void do_format_storages(void) {
    // New ids differ from the old ones, so no old record names a new storage.
    std::vector<uint32_t> given, replaced;
    std::vector<std::pair<storage_st *, uint32_t>> had_id;
    for (storage_st *s = storages; s; s = s->next) {
        uint32_t id;
        if (s->path && *s->path && old_id(s, &id)) {
            given.push_back(id);
            had_id.emplace_back(s, id);
        }
    }
    for (storage_st *s = storages; s; s = s->next) {
        const bool formatted = format_one(s, given);
        for (const auto &[st, id] : had_id)
            if (formatted && st == s) replaced.push_back(id);
        std::fputs("\n", stdout);
    }
    std::fflush(stdout);
    forget_records_of(replaced);
}
