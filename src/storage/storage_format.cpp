// Formatting the configured storages (-z): super block, block map, and a
// file that covers the whole storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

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
uint32_t fresh_id(std::vector<uint32_t> &given) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    uint32_t id = static_cast<uint32_t>(tv.tv_usec) % 1000000u;
    for (bool clash = true; clash;) {
        clash = false;
        for (uint32_t g : given)
            if (g == id) { id = (id + 1) % 1000000u; clash = true; }
    }
    given.push_back(id);
    return id;
}

void format_one(storage_st *s, std::vector<uint32_t> &given) {
    if (!s->path || !*s->path) {
        my_xlog(LOG_SEVERE, "do_format_storages(): No path for storage.\n");
        return;
    }
    const long long size = storage_bytes(s);
    if (size < 0) return;
    const long long blocks = size / kBlk;
    if (blocks < 2) {
        my_xlog(LOG_SEVERE, "do_format_storages(): Storage size (%lld bytes) is too small, skip it.\n",
                static_cast<long long>(s->size));
        return;
    }
    // The super block counts blocks in 32 bits.
    if (blocks > kMaxStorageBlocks) {
        my_xlog(LOG_SEVERE,
                "do_format_storages(): Storage size (%lld bytes) is too large for %s, skip it: at most %lld "
                "bytes (%u blocks of %u bytes).\n",
                size, s->path, static_cast<long long>(kMaxStorageBlocks) * kBlk, kMaxStorageBlocks, kBlk);
        return;
    }
    my_xlog(kMilestone, "do_format_storages(): Formatting storage %s for %lld bytes\n", s->path, size);
    quib::Fd fd(::open(s->path, O_RDWR | O_CREAT, 0600));
    if (!fd.valid()) {
        my_xlog(LOG_SEVERE, "do_format_storages(): open(%s): %m\n", s->path);
        return;
    }
    const off_t last = static_cast<off_t>(s->offset) + size - 1;
    const char zero = 0;
    if (!write_all(fd.get(), &zero, 1, last)) {
        my_xlog(LOG_SEVERE, "do_format_storages(): seek(%s, %lld): %m\n", s->path,
                static_cast<long long>(last));
        return;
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
        return;
    }
    std::vector<uint32_t> map(map_words(total), 0);
    set_bits(map.data(), 0, m + 1);
    if (!write_all(fd.get(), map.data(), map_bytes(total), static_cast<off_t>(s->offset) + kBlk))
        my_xlog(LOG_SEVERE, "do_format_storages(): write map for %s: %m\n", s->path);
}

}  // namespace

extern "C" void do_format_storages(void) {
    std::vector<uint32_t> given;
    for (storage_st *s = storages; s; s = s->next) {
        format_one(s, given);
        std::fputs("\n", stdout);
    }
    std::fflush(stdout);
}
