// Documents on disk: writing a complete memory object into free blocks and
// recording it in the index, finding and reading it back.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache/engine_util.h"
#include "cache/mapped_body.h"
#include "cache/obj_flags.h"
#include "config/settings.h"
#include "util/clock.h"
#include "util/cycle_state.h"
#include "modules/hooks.h"
#include "quib/log.h"
#include "storage/age_classes.h"
#include "storage/storage.h"
#include "util/raii.h"
#include "config/current.h"

using namespace quib::storage;

namespace {

// Writes the chain's bytes into the blocks of d: runs of consecutive blocks
// go out in one write.  True when every byte was written.
bool write_chain(storage_st *s, const disk_ref *d, buff *chain) {
    // The chain is flattened first, because buffer edges need not fall on block edges while one
    // write covers a whole run of blocks.
    std::vector<char> bytes;
    for (buff *b = chain; b; b = b->next)
        if (b->used > 0) bytes.insert(bytes.end(), b->data, b->data + b->used);
    size_t done = 0;
    uint32_t i = 0;
    while (i < d->blk_count && done < bytes.size()) {
        uint32_t run = 1;
        while (i + run < d->blk_count && d->blocks[i + run] == d->blocks[i] + run) ++run;
        // The last write is cut to the bytes that remain. With 2.5 * kBlk bytes and blocks 5, 6,
        // 9, the first write puts 2 * kBlk bytes at block 5 and the second puts half a block at
        // block 9.
        const size_t len = std::min<size_t>(static_cast<size_t>(run) * kBlk, bytes.size() - done);
        if (!write_all(s->fd, bytes.data() + done, len, block_pos(s, d->blocks[i]))) return false;
        done += len;
        i += run;
    }
    // Too few blocks end the loop with bytes left over, and that counts as a failure too.
    return done == bytes.size();
}

// Rebuilds the header block from the header list after a rewrite.
void rebuild_header_block(mem_obj *obj) {
    if (!quib::obj_has(obj, OBJ_HEADER_REWRITTEN) || !obj->headers || !obj->container) return;
    std::string text;
    for (av *a = obj->headers; a; a = a->next)
        text.append(a->attr ? a->attr : "").append(" ").append(a->val ? a->val : "").append("\r\n");
    text.append("\r\n");
    // Until the new block is filled the object is untouched, so a failed allocation or copy leaves
    // the old header block in use.
    buff *nb = alloc_buff(static_cast<int>(std::max<size_t>(512, text.size())));
    if (!nb) return;
    if (attach_data(text.data(), static_cast<int>(text.size()), nb) != 0) {
        free_chain(nb);
        return;
    }
    // The new block takes over the old one's place: the body behind it, the hot pointer if it
    // pointed there, and the difference in size. obj->size must keep matching the chain, or
    // move_obj_to_storage() refuses the object.
    buff *old = obj->container;
    nb->next = old->next;
    if (obj->hot == old) obj->hot = nb;
    obj->size += nb->used - old->used;
    // The last 4 bytes are the line end of the last header plus the empty line. "X: 1\r\n\r\n" has
    // 8 bytes, which gives header_len 4 and eoh_len 4.
    obj->header_len = nb->used - 4;
    obj->eoh_len = 4;
    // Without this cut, free_chain() would also free the body that now hangs on nb.
    old->next = nullptr;
    free_chain(old);
    obj->container = nb;
}

// Keeps facts about the object that its own headers do not carry, as lines in the stored header
// block. load_obj_from_disk() sets request_time, response_time and decoded_length again from the
// parsed answer. Zero values get no line.
void insert_internal_lines(mem_obj *obj) {
    char v[32];
    auto put = [&](const char *name, long long value) {
        std::snprintf(v, sizeof v, "%lld", value);
        insert_header_to_obj(name, v, obj);
    };
    if (const time_t t = quib::obj_time(obj->request_time)) put("X-quib-internal-request-time:", t);
    if (const time_t t = quib::obj_time(obj->response_time)) put("X-quib-internal-response-time:", t);
    if (obj->decoded_length) put("X-quib-internal-content-length:", obj->decoded_length);
    if (quib::obj_has(obj, OBJ_EXPIRY_COMPUTED))
        put("X-quib-internal-alt-expires:", quib::obj_time(obj->times.expires));
}

// Takes the storage lock itself, so the caller must not hold it. Only the blocks are released; the
// memory of d stays with the caller.
void give_back(storage_st *s, disk_ref *d) {
    quib::WriteGuard g(s->lock);
    release_blks(s, d);
}

}  // namespace

namespace quib::storage {

// An explicit expiry wins. Otherwise a document that has long been unchanged is kept longer: its
// age divided by last_modified_factor, up to max_expire_value. Modified 1000000 seconds ago with a
// factor of 10, it expires 100000 seconds from now, if the maximum allows that. A missing or
// future modification time, or a factor of 0, leads to the default.
uint32_t expiry_of(mem_obj *obj, time_t now) {
    if (quib::obj_has(obj, OBJ_HAS_EXPIRES)) return static_cast<uint32_t>(quib::obj_time(obj->times.expires));
    const time_t lm = quib::obj_time(obj->times.last_modified);
    if (lm && quib::cfg().last_modified_factor > 0 && lm < now) {
        long long lifetime = (now - lm) / quib::cfg().last_modified_factor;
        if (lifetime > quib::cfg().max_expire_value) lifetime = quib::cfg().max_expire_value;
        my_xlog(LOG_STOR | LOG_DBG, "swap_out_object(): Modified %d sec ago (%dd).\n",
                static_cast<int>(now - lm), static_cast<int>((now - lm) / 86400));
        my_xlog(LOG_STOR | LOG_DBG, "swap_out_object(): Will expired %d sec in future (%dd).\n",
                static_cast<int>(lifetime), static_cast<int>(lifetime / 86400));
        return static_cast<uint32_t>(now + lifetime);
    }
    return static_cast<uint32_t>(now + quib::cfg().default_expire_value);
}

}  // namespace quib::storage

extern "C" {

// Returns the number of blocks written, or 0 when nothing was stored. On success the caller owns
// *ref and must either record its blocks or release them; on failure *ref is null and no blocks
// stay taken.
unsigned move_obj_to_storage(mem_obj *obj, storage_st **where, disk_ref **ref) {
    *ref = nullptr;
    if (!obj || !obj->container || obj->size <= 0) return 0;
    // The chain must hold exactly the bytes the record will claim.
    if (chain_size(obj->container) != obj->size) return 0;
    // Rounds up: kBlk bytes need one block, kBlk + 1 bytes need two.
    const unsigned n = (static_cast<unsigned>(obj->size) + kBlk - 1) / kBlk;
    my_xlog(LOG_STOR | LOG_DBG, "move_obj_to_storage(): Allocate %u disk blocks for object.\n", n);
    storage_st *start = storage_shared.alloc_cursor.load();
    // A reconfiguration replaces the storage records: a cursor that names
    // none of the current ones starts over at the first.
    bool current = false;
    for (storage_st *s = storages; s && !current; s = s->next) current = s == start;
    if (!current) start = nullptr;
    // With storages A, B, C and the cursor at B, the walk tries B, C, A and stops on coming back
    // to B. A walk that starts at the head because there was no usable cursor ends at the end of
    // the list, without wrapping.
    const bool from_first = !start;
    if (from_first) start = storages;
    storage_st *s = start;
    while (s) {
        {
            // The lock covers both the allocation and the write, so a failed write can return its
            // blocks before anyone else sees them as taken.
            quib::WriteGuard g(s->lock);
            if (s->flags & STORAGE_READY) {
                if (disk_ref *d = request_free_blks(s, n)) {
                    if (!write_chain(s, d, obj->container)) {
                        my_xlog(LOG_SEVERE, "move_obj_to_storage(): Can't write to %s: %m\n", s->path);
                        release_blks(s, d);
                        xfree(d);
                        // A write error ends the whole attempt; only a storage that is not ready
                        // or has no room sends the walk on to the next one.
                        return 0;
                    }
                    storage_space_taken(s);
                    *where = s;
                    // The next document starts at the following storage, which spreads documents
                    // over all of them. After the last storage this stores null, and the next call
                    // begins at the head.
                    storage_shared.alloc_cursor.store(s->next);
                    *ref = d;
                    return n;
                }
            }
        }
        s = s->next;
        if (!s && !from_first) s = storages;
        if (s == start) break;
    }
    return 0;
}

// Writes the blocks first and the index record second, so a record never names blocks that are not
// yet filled. Until the put succeeds nothing in the index names the blocks, so each failure in
// between has to give them back.
void swap_out_object(mem_obj *obj) {
    if (!obj || quib::obj_has(obj, OBJ_ON_DISK) || !index_usable()) return;
    // A body in storage blocks that its load could not record: copying it
    // into new blocks would read it whole into memory.
    if (obj->mapped_body && obj->mapped_body->stored) return;
    const time_t now = quib::clock_now();
    // The header changes must come before the move, which computes the block count from obj->size
    // and writes the chain as it then stands.
    rebuild_header_block(obj);
    insert_internal_lines(obj);
    storage_st *s = nullptr;
    disk_ref *d = nullptr;
    const unsigned n = move_obj_to_storage(obj, &s, &d);
    if (n == 0 || !d) return;
    my_xlog(LOG_STOR | LOG_DBG, "swap_out_object(): Stored in %u of storage %u\n", n, s->super.id);
    // From here rec frees the record on every return, unless it is handed to the object below.
    quib::XPtr<disk_ref> rec(d);
    quib::XPtr<char> key(obj_storage_key(obj));
    if (!key) {
        give_back(s, d);
        return;
    }
    d->size = static_cast<uint32_t>(obj->size);
    d->stored = static_cast<uint32_t>(now);
    d->storage_id = s->super.id;
    // Every field has to be set before the put: erase_from_disk() later compares the whole record
    // byte by byte with the one in the index.
    d->reserved = 0;
    d->expires = expiry_of(obj, now);
    db_api_arg k{key.get(), static_cast<int>(std::strlen(key.get())), 0};
    // The length follows the block count: a record of 3 blocks has 24 + 4 * 3 = 36 bytes.
    db_api_arg v{d, static_cast<int>(ref_bytes(d->blk_count)), 0};
    db_mod_attach();
    const int rc = db_mod_put(&k, &v, obj);
    db_mod_detach();
    if (rc == DB_API_RES_OK) {
        // The object now has a stored copy: when it dies the eraser frees it.
        age_classes_add(d->stored, d->blk_count, now);
        if (!obj->disk_ref) {
            obj->disk_ref = rec.release();
            quib::set_obj_flags(obj, OBJ_ON_DISK);
        }
        return;
    }
    if (rc == DB_API_RES_EXIST)
        my_xlog(LOG_STOR, "swap_out_object('%s'): key exists\n", key.get());
    else
        my_xlog(LOG_SEVERE, "swap_out_object(): dbp->put failed, rc = %d\n", rc);
    // Whether the key was taken or the put failed, no record names the new blocks.
    give_back(s, d);
}

// The answer holds only for the moment of the call; load_obj_from_disk() checks the flag again
// under the storage lock.
int disk_ref_storage_ready(const disk_ref *ref) {
    if (!ref) return 0;
    storage_st *s = storage_by_id(ref->storage_id);
    return s && (s->flags & STORAGE_READY) ? 1 : 0;
}

// Returns 0 with a record the caller must free, or -1 with *ref null. A miss, a bad record and an
// unusable index all look the same to the caller.
int locate_url_on_disk(url *u, disk_ref **ref) {
    if (ref) *ref = nullptr;
    if (!u || !ref || !index_usable() || !quib::cycle.storages_ready.load()) return -1;
    quib::XPtr<char> key(url_storage_key(u));
    if (!key) return -1;
    db_api_arg k{key.get(), static_cast<int>(std::strlen(key.get())), 0};
    db_api_arg v{};
    db_mod_attach();
    const int rc = db_mod_get(&k, &v);
    db_mod_detach();
    // Taking ownership at once frees the fetched data on each early return below.
    quib::XPtr<disk_ref> rec(static_cast<disk_ref *>(rc == DB_API_RES_OK ? v.data : nullptr));
    if (rc == DB_API_RES_OK) {
        storage_st *s = rec ? storage_by_id(rec->storage_id) : nullptr;
        if (!s) return -1;
        // A negative length becomes 0, which no record can match since the header alone takes 24
        // bytes.
        const size_t bytes = v.size > 0 ? static_cast<size_t>(v.size) : 0;
        bool sane;
        {
            quib::ReadGuard g(s->lock);
            // For a storage that is not ready only the form of the record is checked, not whether
            // its blocks lie inside the storage.
            sane = ref_is_sane(rec.get(), bytes, (s->flags & STORAGE_READY) ? s : nullptr);
        }
        if (!sane) {
            my_xlog(LOG_SEVERE, "locate_url_on_disk(): Bad record for %s dropped.\n", key.get());
            return -1;
        }
        *ref = rec.release();
        return 0;
    }
    if (rc == DB_API_RES_NOTFOUND) {
        my_xlog(LOG_DBG, "locate_url_on_disk(): %s not found.\n", key.get());
        return -1;
    }
    my_xlog(LOG_SEVERE, "locate_url_on_disk(): Unknown answer from db->get(%s): %d\n", key.get(), rc);
    my_xlog(LOG_SEVERE, "locate_url_on_disk(): Force close_db.\n");
    // An answer that is neither found nor not found is taken as trouble with the index itself, so
    // the shared flag is set for everyone, not just for this lookup.
    storage_shared.index_disabled.store(true);
    set_disk_state("DB closed because of get() error");
    return -1;
}

// Fills obj from the blocks of ref and returns 0, or returns -1 with an empty chain once loading
// has begun. Blocks are read and parsed one by one until the headers end; the body is then mapped
// or read in whole runs. ref stays with the caller.
int load_obj_from_disk(mem_obj *obj, disk_ref *ref) {
    if (!obj || !ref) return -1;
    auto fail = [obj] {
        free_chain(obj->container);
        obj->container = nullptr;
        obj->hot = nullptr;
        return -1;
    };
    storage_st *s = storage_by_id(ref->storage_id);
    if (!s || !s->path) return -1;
    uint32_t total;
    int64_t offset;
    {
        // Only the needed values are copied under the lock, so the slow reads below do not hold up
        // writers of the storage.
        quib::ReadGuard g(s->lock);
        if (!(s->flags & STORAGE_READY)) return -1;
        total = s->super.total;
        offset = s->offset;
    }
    storage_st where{};
    where.offset = offset;
    where.super.total = total;
    if (!ref_is_sane(ref, ref_bytes(ref->blk_count), &where)) {
        my_xlog(LOG_SEVERE, "load_obj_from_disk(): Bad record.\n");
        return -1;
    }
    obj->container = alloc_buff(64);
    obj->hot = obj->container;
    if (!obj->container) return -1;
    quib::Fd fd(::open(s->path, O_RDONLY));
    if (!fd.valid()) return fail();

    server_answer a{};
    a.state = ANSWER_FROM_STORAGE;
    size_t remaining = ref->size;
    uint32_t i = 0;
    while (remaining > 0) {
        // Keeps the index inside blocks[] even if the size asks for more than the blocks hold.
        if (i >= ref->blk_count) return fail();
        const bool headers_done = (a.state & ANSWER_HEADERS_DONE) != 0;
        // With blocks 10 to 14 and headers that end in the second block, the reads are 10, then
        // 11, then 12 to 14 together.
        uint32_t run = 1;
        if (headers_done)
            while (i + run < ref->blk_count && ref->blocks[i + run] == ref->blocks[i] + run) ++run;
        const size_t len = std::min<size_t>(static_cast<size_t>(run) * kBlk, remaining);
        // The area is rounded up to whole blocks, and nb->size below must use the same formula:
        // 2.5 * kBlk bytes get an area of 3 * kBlk.
        quib::XPtr<char> area(static_cast<char *>(
            xmalloc(static_cast<int>((len + kBlk - 1) / kBlk * kBlk), "load_obj_from_disk(): area")));
        if (!area || !read_all(fd.get(), area.get(), len, block_pos(&where, ref->blocks[i])))
            return fail();
        if (!headers_done) {
            // Header bytes gather in the first buffer, so the parser sees everything read so far
            // in one piece. The area itself is freed at the end of the round.
            if (attach_data(area.get(), static_cast<int>(len), obj->container) != 0) return fail();
            if (check_server_headers(&a, obj, obj->container, nullptr) != 0) return fail();
            if (a.state & ANSWER_HEADERS_DONE) {
                quib::engine::copy_answer_fields(obj, a);
                obj->response_time = a.response_time;
                obj->request_time = a.request_time;
                obj->decoded_length = a.internal_content_length;
                // A long body stays in its blocks, mapped, instead of being read.
                if (remaining > len && map_stored_rest(obj, ref, offset, fd, i + run)) {
                    remaining = 0;
                    break;
                }
            }
        } else {
            buff *nb = static_cast<buff *>(xmalloc(sizeof(buff), "load_obj_from_disk(): buff"));
            if (!nb) return fail();
            nb->next = nullptr;
            // The chain now owns the area, and fail() would free it with the rest.
            nb->data = area.release();
            nb->used = static_cast<int>(len);
            nb->size = static_cast<int>((len + kBlk - 1) / kBlk * kBlk);
            buff *last = obj->container;
            while (last->next) last = last->next;
            last->next = nb;
            obj->hot = nb;
        }
        remaining -= len;
        i += run;
    }
    // The bytes ran out before the headers ended, so there is no document to serve.
    if (!(a.state & ANSWER_HEADERS_DONE)) return fail();
    // Hits on a large document read from the disk leave with sendfile too.
    quib::engine::map_body(obj);
    // The state changes last and together with the size, so a reader that sees STATE_READY under
    // this lock finds the chain complete.
    quib::MutexGuard st(obj->state_lock);
    obj->state = STATE_READY;
    obj->size = static_cast<int>(ref->size);
    return 0;
}

}  // extern "C"
