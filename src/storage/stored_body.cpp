// Documents too long to be held in memory: the body goes to storage blocks
// as it arrives, and every client of the object (the loader's own, those
// that join late, hits after a restart) is sent it from those blocks.
//
// The blocks are taken when the header block is complete (its length is
// declared), in runs of consecutive blocks; each run is mapped read-only
// and becomes one buffer of the object's chain, so senders walk the chain
// as for any other document and hand the run's pages to the socket with
// sendfile.  The loader writes with pwrite and never touches the mapping:
// the bytes live in the page cache, not in the process.  The first blocks
// are kept for the header block, written last, padded to fill them, with
// the internal lines of a stored document; only then is the index record
// put, so a load that fails or a crash half-way leaves blocks that no
// record names, which the object's end (or the next start-up check) frees.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache/mapped_body.h"
#include "cache/obj_flags.h"
#include "config/current.h"
#include "config/settings.h"
#include "modules/hooks.h"
#include "quib/log.h"
#include "storage/age_classes.h"
#include "storage/storage.h"
#include "util/clock.h"
#include "util/cycle_state.h"
#include "util/raii.h"
#include "util/xstrdup.h"
#include "util/atomic_field.h"

using namespace quib::storage;

// The storages' record of a mapped document.
struct stored_body {
    disk_ref *ref = nullptr;          // its blocks; the index record once committed
    std::shared_ptr<quib::Fd> fd;     // a private descriptor of the storage file
    int64_t offset = 0;               // the storage's block 0 in the file
    uint32_t head_blocks = 0;         // blocks kept for the header block
    size_t body_len = 0;
    size_t written = 0;               // body bytes in the blocks
    size_t flushed = 0;               // body bytes whose writeback was started
    size_t window = 0;
    std::vector<buff *> bufs;         // one per run, in body order
    std::vector<off_t> buf_pos;       // file position of each buffer's first byte
    size_t current = 0;               // the buffer being filled
    size_t linked = 0;                // buffers in the object's chain
    bool committed = false;           // a record names the blocks
    bool loading = false;             // written by a load (else read from a record)
    // A body whose length is not told (chunked): blocks are taken in runs
    // of `step` as it grows, up to `limit` body bytes, always above the last
    // one taken, and the spare blocks of the last run go back at the end.
    bool growing = false;
    bool unkept = false;              // past the limit: written for its readers, never recorded
    bool full = false;                // a growth failed: the body cannot be stored whole
    size_t capacity = 0;              // body bytes the blocks taken so far hold
    size_t limit = 0;
    uint32_t step = 0;
    mapped_body *mapped = nullptr;    // the object's, whose runs grow with the body
};

namespace {

// Header room beyond the origin's block: the internal lines and the pad.
constexpr size_t kHeadRoom = 512;
// Runs shorter than this are passed over: a mapping per few blocks would
// cost more than the blocks are worth.
constexpr unsigned kMinRun = 256;
constexpr size_t kPadLine = 100;
constexpr const char *kPadName = "X-quib-internal-pad:";

long page_size() {
    static const long p = sysconf(_SC_PAGESIZE);
    return p;
}

void free_bufs(stored_body *sb, size_t from) {
    for (size_t i = from; i < sb->bufs.size(); ++i) xfree(sb->bufs[i]);
    sb->bufs.resize(std::min(from, sb->bufs.size()));
}

// Maps the blocks ref->blocks[first..] holding the document's bytes from
// `doc_pos` (= first * kBlk) to its end, as buffers of sb and views of m.
bool map_runs(stored_body *sb, mapped_body *m, const disk_ref *ref, uint32_t first, size_t doc_pos,
              size_t doc_len) {
    uint32_t i = first;
    while (i < ref->blk_count && doc_pos < doc_len) {
        uint32_t run = 1;
        while (i + run < ref->blk_count && ref->blocks[i + run] == ref->blocks[i] + run) ++run;
        const off_t pos = static_cast<off_t>(sb->offset) + static_cast<off_t>(ref->blocks[i]) * kBlk;
        const size_t len = std::min<size_t>(static_cast<size_t>(run) * kBlk, doc_len - doc_pos);
        std::unique_ptr<quib::FileArea> v = quib::FileArea::view(sb->fd, pos, len);
        auto *b = static_cast<buff *>(xmalloc(sizeof(buff), "map_runs(): buff"));
        if (!v || !b) {
            xfree(b);
            return false;
        }
        b->next = nullptr;
        b->data = v->data();
        b->size = static_cast<int>(len);
        b->used = 0;
        sb->bufs.push_back(b);
        sb->buf_pos.push_back(pos);
        m->runs.push_back(std::move(v));
        doc_pos += len;
        i += run;
    }
    std::sort(m->runs.begin(), m->runs.end(),
              [](const auto &a, const auto &b) { return a->data() < b->data(); });
    return doc_pos == doc_len;
}

// Writes n body bytes at the fill position; the new bytes are published to
// senders buffer by buffer.
bool write_body(stored_body *sb, mem_obj *obj, const char *data, size_t n, bool publish) {
    while (n > 0) {
        if (sb->current >= sb->bufs.size()) return false;
        buff *cur = sb->bufs[sb->current];
        const size_t room = static_cast<size_t>(cur->size - cur->used);
        if (room == 0) {
            if (sb->current + 1 >= sb->bufs.size()) return false;
            buff *next = sb->bufs[++sb->current];
            quib::store_release(cur->next, next);
            obj->hot = next;
            sb->linked = sb->current + 1;
            continue;
        }
        const size_t take = std::min(room, n);
        if (!write_all(sb->fd->get(), data, take, sb->buf_pos[sb->current] + cur->used)) return false;
        const int used = cur->used + static_cast<int>(take);
        if (publish) quib::store_release(cur->used, used);
        else cur->used = used;
        data += take;
        n -= take;
        sb->written += take;
    }
    // Starts the writeback of each window that was written: dirty pages do
    // not pile up behind a fast upstream.
    if (sb->written - sb->flushed >= sb->window) {
        sync_file_range(sb->fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        sb->flushed = sb->written;
    }
    return true;
}

// File position of body byte `pos`: the body starts after the header blocks.
off_t body_byte_pos(const stored_body *sb, size_t pos) {
    const size_t blk = sb->head_blocks + pos / kBlk;
    return static_cast<off_t>(sb->offset) + static_cast<off_t>(sb->ref->blocks[blk]) * kBlk +
           static_cast<off_t>(pos % kBlk);
}

// Writes n body bytes at body position pos into blocks that are not mapped
// as buffers (the part of a growing body that came into memory first).
bool write_unmapped(stored_body *sb, size_t pos, const char *data, size_t n) {
    while (n > 0) {
        const size_t take = std::min(n, kBlk - pos % kBlk);
        if (!write_all(sb->fd->get(), data, take, body_byte_pos(sb, pos))) return false;
        data += take;
        n -= take;
        pos += take;
    }
    return true;
}

// Gives the file space of blocks[from..] to them now: a full disk shows
// when the blocks are taken, not half-way through writing them.
bool allocate_space(const stored_body *sb, const disk_ref *d, uint32_t from) {
    for (uint32_t i = from; i < d->blk_count;) {
        uint32_t run = 1;
        while (i + run < d->blk_count && d->blocks[i + run] == d->blocks[i] + run) ++run;
        const int rc = posix_fallocate(sb->fd->get(), static_cast<off_t>(sb->offset) +
                                                          static_cast<off_t>(d->blocks[i]) * kBlk,
                                       static_cast<off_t>(run) * kBlk);
        if (rc != 0 && rc != EOPNOTSUPP && rc != ENODEV && rc != EINVAL) {
            errno = rc;
            return false;
        }
        i += run;
    }
    return true;
}

// Maps the blocks ref->blocks[from..] of a growing body as buffers (not yet
// linked) from body position `pos` (inside blocks[from]) on.
bool map_growth(stored_body *sb, uint32_t from, size_t pos) {
    const disk_ref *d = sb->ref;
    mapped_body *m = sb->mapped;
    size_t skip = pos % kBlk;
    for (uint32_t i = from; i < d->blk_count;) {
        uint32_t run = 1;
        while (i + run < d->blk_count && d->blocks[i + run] == d->blocks[i] + run) ++run;
        if (m->runs.size() >= m->runs.capacity()) return false;  // senders read the vector: it never moves
        const off_t at = static_cast<off_t>(sb->offset) + static_cast<off_t>(d->blocks[i]) * kBlk;
        const size_t len = static_cast<size_t>(run) * kBlk;
        std::unique_ptr<quib::FileArea> v = quib::FileArea::view(sb->fd, at, len);
        auto *b = static_cast<buff *>(xmalloc(sizeof(buff), "map_growth(): buff"));
        if (!v || !b) {
            xfree(b);
            return false;
        }
        b->next = nullptr;
        b->data = v->data() + skip;
        b->size = static_cast<int>(len - skip);
        b->used = 0;
        sb->bufs.push_back(b);
        sb->buf_pos.push_back(at + static_cast<off_t>(skip));
        sb->capacity += len - skip;
        m->runs.push_back(std::move(v));
        m->grown.store(m->runs.size(), std::memory_order_release);
        skip = 0;
        i += run;
    }
    return true;
}

// Replaces sb's block list with `next` (which holds at least the same
// blocks up to `keep`), pinned before the old one lets go.
void swap_ref(stored_body *sb, disk_ref *next) {
    // Until the body's length is known its record claims every block: the
    // eraser frees only a record that fits its blocks.
    if (!sb->committed) next->size = next->blk_count * kBlk;
    pin_blocks(next);
    unpin_blocks(sb->ref);
    xfree(sb->ref);
    sb->ref = next;
}

// Takes `step` more blocks for a growing body, above its last one, and
// maps them.  false: no room (the body is not kept further).
bool grow(stored_body *sb) {
    quib::ReadGuard config(config_lock);
    disk_ref *d = sb->ref;
    storage_st *s = storage_by_id(d->storage_id);
    if (!s || !index_usable()) return false;
    disk_ref *more = nullptr;
    {
        quib::WriteGuard g(s->lock);
        if (!(s->flags & STORAGE_READY)) return false;
        more = request_free_runs_from(s, sb->step, std::min(sb->step, kMinRun), d->blocks[d->blk_count - 1] + 1);
        if (more) storage_space_taken(s);
    }
    if (!more) {
        my_xlog(LOG_STOR | LOG_DBG, "grow(): No room for %u more blocks.\n", sb->step);
        return false;
    }
    const uint32_t had = d->blk_count;
    const uint32_t n = had + more->blk_count;
    auto *all = static_cast<disk_ref *>(xmalloc(ref_bytes(n), "grow()"));
    if (!all) {
        quib::WriteGuard g(s->lock);
        release_blks(s, more);
        xfree(more);
        return false;
    }
    std::memcpy(all, d, ref_bytes(had));
    std::memcpy(all->blocks + had, more->blocks, sizeof(uint32_t) * more->blk_count);
    all->blk_count = n;
    xfree(more);
    // Pinned and named by sb at once: the object's end frees them whatever
    // happens next.
    swap_ref(sb, all);
    if (!allocate_space(sb, all, had)) {
        my_xlog(LOG_SEVERE, "grow(): No disk space for the blocks of %s: %m\n", s->path);
        return false;
    }
    return map_growth(sb, had, 0);
}

// The spare blocks after a grown body's last byte go back to the storage.
void give_back_spare(stored_body *sb) {
    disk_ref *d = sb->ref;
    const uint32_t need = sb->head_blocks + static_cast<uint32_t>((sb->written + kBlk - 1) / kBlk);
    if (d->blk_count <= need) return;
    const uint32_t spare = d->blk_count - need;
    auto *kept = static_cast<disk_ref *>(xmalloc(ref_bytes(need), "give_back_spare()"));
    auto *tail = static_cast<disk_ref *>(xmalloc(ref_bytes(spare), "give_back_spare()"));
    if (!kept || !tail) {
        xfree(kept);
        xfree(tail);
        return;
    }
    std::memcpy(kept, d, ref_bytes(need));
    kept->blk_count = need;
    std::memset(tail, 0, kRefHeader);
    tail->storage_id = d->storage_id;
    tail->blk_count = spare;
    std::memcpy(tail->blocks, d->blocks + need, sizeof(uint32_t) * spare);
    swap_ref(sb, kept);
    // Nobody reads past the body's end: the spare blocks are not pinned.
    quib::ReadGuard config(config_lock);
    if (storage_st *s = storage_by_id(tail->storage_id)) {
        quib::WriteGuard g(s->lock);
        if (s->flags & STORAGE_READY) release_blks(s, tail);
    }
    xfree(tail);
}

stored_body *stored_of(mem_obj *obj) { return obj && obj->mapped_body ? obj->mapped_body->stored : nullptr; }

// The header block as stored: the origin's block (or the rewritten list),
// the internal lines, and pad lines so that it fills its blocks exactly.
bool stored_header_block(mem_obj *obj, size_t room, std::string &out) {
    const buff *first = obj->container;
    if (!first || !first->data || obj->header_len <= 0 || obj->eoh_len < 1 ||
        first->used != obj->header_len + obj->eoh_len)
        return false;
    std::string head(first->data, static_cast<size_t>(obj->header_len));
    const std::string end(first->data + obj->header_len, static_cast<size_t>(obj->eoh_len));
    char v[32];
    auto put = [&](const char *name, long long value) {
        std::snprintf(v, sizeof v, "%lld", value);
        head.append("\r\n").append(name).append(" ").append(v);
    };
    if (const time_t t = quib::obj_time(obj->request_time)) put("X-quib-internal-request-time:", t);
    if (const time_t t = quib::obj_time(obj->response_time)) put("X-quib-internal-response-time:", t);
    if (obj->decoded_length) put("X-quib-internal-content-length:", obj->decoded_length);
    if (quib::obj_has(obj, OBJ_EXPIRY_COMPUTED))
        put("X-quib-internal-alt-expires:", quib::obj_time(obj->times.expires));
    // A pad line: CRLF, the name, a blank and at least one filler byte.
    const size_t name_cost = 3 + std::strlen(kPadName);
    const size_t min_pad = name_cost + 1;
    if (head.size() + end.size() + min_pad > room) return false;
    size_t pad = room - head.size() - end.size();
    while (pad > 0) {
        size_t line = std::min(pad, kPadLine);
        if (pad - line > 0 && pad - line < min_pad) line = pad - min_pad;  // the last line needs its name
        head.append("\r\n").append(kPadName).append(" ");
        head.append(line - name_cost, 'x');
        pad -= line;
    }
    out = head + end;
    return out.size() == room;
}

// Puts the record; an older record of the key gives way to it.
int put_record(const char *key, disk_ref *d, mem_obj *obj) {
    db_api_arg k{const_cast<char *>(key), static_cast<int>(std::strlen(key)), 0};
    db_api_arg v{d, static_cast<int>(ref_bytes(d->blk_count)), 0};
    db_mod_attach();
    int rc = db_mod_put(&k, &v, obj);
    if (rc == DB_API_RES_EXIST) {
        db_api_arg old{};
        if (db_mod_get(&k, &old) == DB_API_RES_OK && db_mod_del(&k) == DB_API_RES_OK) {
            quib::XPtr<disk_ref> was(static_cast<disk_ref *>(old.data));
            rc = db_mod_put(&k, &v, obj);
            const size_t bytes = old.size > 0 ? static_cast<size_t>(old.size) : 0;
            if (storage_st *s = was ? storage_by_id(was->storage_id) : nullptr) {
                quib::WriteGuard g(s->lock);
                if ((s->flags & STORAGE_READY) && ref_is_sane(was.get(), bytes, s) && release_blks(s, was.get()) == 0)
                    age_classes_add(was->stored, -static_cast<int64_t>(was->blk_count), quib::clock_now());
            }
        } else {
            xfree(old.data);
        }
    }
    db_mod_detach();
    return rc;
}

// Runs of n free blocks from the first ready storage that has them, with
// their disk space taken: the storage, or null (logged) when none has room.
storage_st *take_blocks(unsigned n, disk_ref **ref, const char *who) {
    for (storage_st *s = storages; s; s = s->next) {
        if (s->offset % page_size() != 0 || !s->path) continue;
        quib::WriteGuard g(s->lock);
        if (!(s->flags & STORAGE_READY)) continue;
        if ((*ref = request_free_runs(s, n, std::min(n, kMinRun)))) {
            storage_space_taken(s);
            return s;
        }
    }
    my_xlog(LOG_STOR | LOG_DBG, "%s(): No room for %u blocks: kept in memory.\n", who, n);
    return nullptr;
}

}  // namespace

extern "C" {

int begin_stored_body(mem_obj *obj) {
    if (!obj || !obj->container || obj->mapped_body || obj->status_code != 200) return 0;
    if (obj->content_length <= 0 || is_chunked(obj) || quib::obj_has(obj, OBJ_DEAD | OBJ_RELAY_ONLY | OBJ_NO_CACHE))
        return 0;
    const size_t hdr = static_cast<size_t>(obj->container->used);
    const size_t body_len = static_cast<size_t>(obj->content_length);
    const size_t present = static_cast<size_t>(obj->size) - hdr;
    if (present > body_len) return 0;

    quib::ReadGuard config(config_lock);
    const int64_t window = quib::cfg().load_window;
    if (window <= 0 || static_cast<int64_t>(hdr + body_len) <= window) return 0;
    if (!index_usable() || !quib::cycle.storages_ready.load()) return 0;
    const uint32_t head_blocks = static_cast<uint32_t>((hdr + kHeadRoom + kBlk - 1) / kBlk);
    const uint64_t n64 = head_blocks + (body_len + kBlk - 1) / kBlk;
    if (n64 > kMaxRefBlocks) return 0;
    const unsigned n = static_cast<unsigned>(n64);

    auto sb = std::make_unique<stored_body>();
    storage_st *where = take_blocks(n, &sb->ref, "begin_stored_body");
    if (!where) return 0;
    disk_ref *d = sb->ref;
    d->storage_id = where->super.id;
    d->size = static_cast<uint32_t>(static_cast<size_t>(head_blocks) * kBlk + body_len);
    auto give_up = [&](const char *why) {
        my_xlog(LOG_SEVERE, "begin_stored_body(): %s %s: %m\n", why, where->path);
        {
            quib::WriteGuard g(where->lock);
            release_blks(where, d);
        }
        free_bufs(sb.get(), 0);
        xfree(d);
        sb->ref = nullptr;
        return 0;
    };
    sb->fd = std::make_shared<quib::Fd>(::open(where->path, O_RDWR | O_CLOEXEC));
    if (!sb->fd->valid()) return give_up("Can't open");
    sb->offset = where->offset;
    sb->head_blocks = head_blocks;
    sb->body_len = body_len;
    sb->window = static_cast<size_t>(window);
    sb->loading = true;
    // The file may be sparse: its blocks get their disk space now, so that
    // a full disk shows here and not half-way through the load.
    for (uint32_t i = 0; i < n;) {
        uint32_t run = 1;
        while (i + run < n && d->blocks[i + run] == d->blocks[i] + run) ++run;
        const int rc = posix_fallocate(sb->fd->get(), block_pos(where, d->blocks[i]), static_cast<off_t>(run) * kBlk);
        if (rc != 0 && rc != EOPNOTSUPP && rc != ENODEV && rc != EINVAL) {
            errno = rc;
            return give_up("No disk space for the blocks of");
        }
        i += run;
    }
    auto m = std::make_unique<mapped_body>();
    if (!map_runs(sb.get(), m.get(), d, head_blocks, static_cast<size_t>(head_blocks) * kBlk, d->size))
        return give_up("Can't map");
    for (const buff *b = obj->container->next; b; b = b->next)
        if (b->used > 0 && !write_body(sb.get(), obj, b->data, static_cast<size_t>(b->used), false))
            return give_up("Can't write to");
    // Nobody else reads the chain yet: the runs replace the body buffers.
    free_chain(obj->container->next);
    obj->container->next = sb->bufs[0];
    for (size_t i = 0; i < sb->current; ++i) sb->bufs[i]->next = sb->bufs[i + 1];
    obj->hot = sb->bufs[sb->current];
    sb->linked = sb->current + 1;
    pin_blocks(d);
    my_xlog(LOG_STOR | LOG_DBG, "begin_stored_body(): %u blocks in %zu runs of storage %u.\n", n,
            sb->bufs.size(), d->storage_id);
    m->stored = sb.release();
    obj->mapped_body = m.release();
    return 1;
}

int begin_growing_body(mem_obj *obj) {
    if (!obj || !obj->container || obj->mapped_body || obj->status_code != 200 || !is_chunked(obj)) return 0;
    if (quib::obj_has(obj, OBJ_DEAD | OBJ_RELAY_ONLY | OBJ_NO_CACHE) || kBlk % page_size() != 0) return 0;
    const size_t hdr = static_cast<size_t>(obj->container->used);
    const size_t present = static_cast<size_t>(obj->size) - hdr;

    quib::ReadGuard config(config_lock);
    const int64_t window = quib::cfg().load_window;
    const int64_t limit = std::min<int64_t>(quib::cfg().maxresident, static_cast<int64_t>(kMaxRefBlocks - 64) * kBlk);
    if (window <= 0 || static_cast<int64_t>(present) > limit) return 0;
    if (!index_usable() || !quib::cycle.storages_ready.load()) return 0;
    const uint32_t head_blocks = static_cast<uint32_t>((hdr + kHeadRoom + kBlk - 1) / kBlk);
    const uint32_t step = std::max<uint32_t>(static_cast<uint32_t>(std::min<int64_t>(window, 1 << 30) / kBlk), kMinRun);
    const unsigned n = head_blocks + static_cast<unsigned>((present + kBlk - 1) / kBlk) + step;

    auto sb = std::make_unique<stored_body>();
    storage_st *where = take_blocks(n, &sb->ref, "begin_growing_body");
    if (!where) return 0;
    disk_ref *d = sb->ref;
    d->storage_id = where->super.id;
    d->size = d->blk_count * kBlk;
    pin_blocks(d);
    // From here on the blocks go with sb, pinned, whatever fails.
    auto give_up = [&](const char *why) {
        my_xlog(LOG_SEVERE, "begin_growing_body(): %s %s: %m\n", why, where->path);
        unpin_blocks(sb->ref);
        {
            quib::WriteGuard g(where->lock);
            release_blks(where, sb->ref);
        }
        free_bufs(sb.get(), 0);
        xfree(sb->ref);
        return 0;
    };
    sb->fd = std::make_shared<quib::Fd>(::open(where->path, O_RDWR | O_CLOEXEC));
    if (!sb->fd->valid()) return give_up("Can't open");
    sb->offset = where->offset;
    sb->head_blocks = head_blocks;
    sb->window = static_cast<size_t>(window);
    sb->loading = sb->growing = true;
    sb->limit = static_cast<size_t>(limit);
    sb->step = step;
    if (!allocate_space(sb.get(), d, 0)) return give_up("No disk space for the blocks of");
    // The bytes that came so far stay in their buffers, where the object's
    // readers may be: they go to the first body blocks only as a copy.
    for (const buff *b = obj->container->next; b; b = b->next) {
        if (b->used <= 0) continue;
        if (!write_unmapped(sb.get(), sb->written, b->data, static_cast<size_t>(b->used)))
            return give_up("Can't write to");
        sb->written += static_cast<size_t>(b->used);
    }
    auto m = std::make_unique<mapped_body>();
    // Runs of at least kMinRun blocks, each growth at most a few of them.
    m->runs.reserve(static_cast<size_t>(limit / (static_cast<int64_t>(kMinRun) * kBlk)) * 2 + 64);
    sb->mapped = m.get();
    sb->capacity = present - present % kBlk;
    if (!map_growth(sb.get(), head_blocks + static_cast<uint32_t>(present / kBlk), present))
        return give_up("Can't map");
    my_xlog(LOG_STOR | LOG_DBG, "begin_growing_body(): %u blocks of storage %u, %zu bytes came first.\n", n,
            d->storage_id, present);
    buff *last = obj->container;
    while (last->next) last = last->next;
    m->stored = sb.get();
    // Senders that look at the object from now on see the blocks as its
    // area; then they may reach the first run.
    quib::store_release(obj->mapped_body, m.release());
    stored_body *grown = sb.release();
    quib::store_release(last->next, grown->bufs[0]);
    obj->hot = grown->bufs[0];
    grown->linked = 1;
    return 1;
}

void stored_body_unkept(mem_obj *obj) {
    if (stored_body *sb = stored_of(obj)) sb->unkept = true;
}

int store_body_bytes(mem_obj *obj, const char *data, int n) {
    stored_body *sb = stored_of(obj);
    if (!sb || !sb->loading || n < 0) return -1;
    if (sb->growing) {
        const size_t want = sb->written + static_cast<size_t>(n);
        if (want > sb->limit && !sb->unkept) return 1;
        while (sb->capacity < want)
            if (sb->full || !grow(sb)) {
                sb->full = true;
                return 1;
            }
    }
    if (!write_body(sb, obj, data, static_cast<size_t>(n), true)) {
        my_xlog(LOG_SEVERE, "store_body_bytes(): Can't write %d bytes: %m\n", n);
        return -1;
    }
    return 0;
}

int commit_stored_body(mem_obj *obj) {
    stored_body *sb = stored_of(obj);
    if (sb && sb->growing && sb->loading && !sb->committed) {
        if (sb->unkept || sb->full) return -1;
        sb->body_len = sb->written;
        give_back_spare(sb);
        sb->ref->size = static_cast<uint32_t>(static_cast<size_t>(sb->head_blocks) * kBlk + sb->body_len);
    }
    if (!sb || !sb->loading || sb->committed || sb->written != sb->body_len || quib::obj_has(obj, OBJ_DEAD))
        return -1;
    disk_ref *d = sb->ref;
    std::string head;
    if (!stored_header_block(obj, static_cast<size_t>(sb->head_blocks) * kBlk, head)) {
        my_xlog(LOG_STOR, "commit_stored_body(): Header block does not fit: not kept.\n");
        return -1;
    }
    for (uint32_t i = 0; i < sb->head_blocks; ++i)
        if (!write_all(sb->fd->get(), head.data() + static_cast<size_t>(i) * kBlk, kBlk,
                       static_cast<off_t>(sb->offset) + static_cast<off_t>(d->blocks[i]) * kBlk)) {
            my_xlog(LOG_SEVERE, "commit_stored_body(): Can't write the header block: %m\n");
            return -1;
        }
    quib::ReadGuard config(config_lock);
    quib::ReadGuard db(quib::cycle.db_lock);
    if (!index_usable() || !storage_by_id(d->storage_id)) return -1;
    quib::XPtr<char> key(obj_storage_key(obj));
    if (!key) return -1;
    const time_t now = quib::clock_now();
    d->stored = static_cast<uint32_t>(now);
    d->reserved = 0;
    d->expires = expiry_of(obj, now);
    const int rc = put_record(key.get(), d, obj);
    if (rc != DB_API_RES_OK) {
        my_xlog(LOG_SEVERE, "commit_stored_body(): dbp->put failed, rc = %d\n", rc);
        return -1;
    }
    sb->committed = true;
    age_classes_add(d->stored, d->blk_count, now);
    const size_t bytes = ref_bytes(d->blk_count);
    if (!obj->disk_ref) {
        if (auto *copy = static_cast<disk_ref *>(xmalloc(bytes, "commit_stored_body()"))) {
            std::memcpy(copy, d, bytes);
            obj->disk_ref = copy;
            quib::set_obj_flags(obj, OBJ_ON_DISK);
        }
    }
    my_xlog(LOG_STOR | LOG_DBG, "commit_stored_body(): Stored in %u of storage %u\n", d->blk_count, d->storage_id);
    return 0;
}

void end_stored_body(stored_body *sb) {
    if (!sb) return;
    free_bufs(sb, sb->linked);
    if (sb->ref) {
        unpin_blocks(sb->ref);
        if (!sb->committed) {
            char *none = quib::xstrdup("", "end_stored_body()");
            if (!none || put_on_eraser_queue(none, sb->ref) != 0) {
                my_xlog(LOG_SEVERE, "end_stored_body(): %u blocks stay used until the next storage check.\n",
                        sb->ref->blk_count);
                xfree(none);
                xfree(sb->ref);
            }
        } else {
            xfree(sb->ref);
        }
    }
    delete sb;
}

}  // extern "C"

namespace quib::storage {

// A stored document longer than the load window is not read into memory:
// the blocks after its header block are mapped.  Called once the header
// block (the first `first` blocks) is in obj's chain.
bool map_stored_rest(mem_obj *obj, const disk_ref *ref, int64_t offset, quib::Fd &fd, uint32_t first) {
    const int64_t window = quib::cfg().load_window;
    if (window <= 0 || static_cast<int64_t>(ref->size) <= window || offset % page_size() != 0) return false;
    if (obj->mapped_body || !obj->container) return false;
    auto sb = std::make_unique<stored_body>();
    const size_t bytes = ref_bytes(ref->blk_count);
    sb->ref = static_cast<disk_ref *>(xmalloc(bytes, "map_stored_rest()"));
    if (!sb->ref) return false;
    std::memcpy(sb->ref, ref, bytes);
    sb->fd = std::make_shared<quib::Fd>(std::move(fd));
    sb->offset = offset;
    sb->committed = true;
    auto m = std::make_unique<mapped_body>();
    if (!map_runs(sb.get(), m.get(), ref, first, static_cast<size_t>(first) * kBlk, ref->size)) {
        free_bufs(sb.get(), 0);
        xfree(sb->ref);
        return false;
    }
    buff *last = obj->container;
    while (last->next) last = last->next;
    for (buff *b : sb->bufs) {
        b->used = b->size;
        last->next = b;
        last = b;
    }
    obj->hot = last;
    sb->linked = sb->bufs.size();
    sb->written = sb->body_len = ref->size;
    pin_blocks(sb->ref);
    m->stored = sb.release();
    obj->mapped_body = m.release();
    return true;
}

}  // namespace quib::storage
