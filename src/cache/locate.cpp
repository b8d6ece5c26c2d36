// Finding, creating and giving up memory objects in the URL table.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cache/mem_obj_internal.h"
#include "cache/obj_flags.h"
#include "cache/engine_deps.h"
#include "cache/locate_wait.h"
#include "cache/pass_marks.h"
#include "cache/pieces.h"
#include "cache/reuse.h"
#include "cache/row_index.h"
#include "quib/cache.h"
#include "quib/config.h"
#include "quib/log.h"
#include "util/raii.h"
#include "util/clock.h"
#include "util/abi_records.h"

namespace {

// A null pointer and an empty string count as the same text, so a null path matches "" but not
// "/a"; two nulls match as well.
bool same_text(const char *a, const char *b, bool ignore_case) {
    if (!a || !b) return a == b || (!a && b && !*b) || (!b && a && !*a);
    return ignore_case ? strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0;
}

bool same_url(const mem_obj *obj, const url *u) { return quib::obj_is_for(obj, u); }

int state_of(mem_obj *obj) {
    quib::MutexGuard guard(obj->state_lock);
    return obj->state;
}

// A live object of the row that serves u (and rq); the row is locked.
mem_obj *find_in_row(url_row *row, const url *u, int flags, request *rq) {
    const uint64_t key = quib::url_key(u);
    for (mem_obj *obj = quib::index_first(row, key); obj; obj = obj->bucket_next) {
        if (obj->url_key != key || !same_url(obj, u)) continue;
        // A piece of a document answers ranges only (cache/pieces.h).
        if (quib::obj_has(obj, OBJ_DEAD | OBJ_NEW | quib::engine::OBJ_PARTIAL)) continue;
        if ((flags & LOCATE_READY_ONLY) && state_of(obj) != STATE_READY) continue;
        if (!(flags & LOCATE_ANY_VARIANT)) {
            if (!rq) continue;
            if (!quib::engine::variant_fits(obj, rq)) continue;
        }
        return obj;
    }
    return nullptr;
}

// The row's first fetch of u under way, whose header block lookups wait
// for; the row is locked.
mem_obj *first_fetch_in_row(url_row *row, const url *u) {
    const uint64_t key = quib::url_key(u);
    for (mem_obj *obj = quib::index_first(row, key); obj; obj = obj->bucket_next) {
        if (obj->url_key != key || !same_url(obj, u)) continue;
        if (quib::obj_has(obj, quib::engine::OBJ_FIRST_FETCH) && quib::obj_has(obj, OBJ_NEW) &&
            !quib::obj_has(obj, OBJ_DEAD))
            return obj;
    }
    return nullptr;
}

// Called while the row is locked. destroy_if_unused needs the same row lock, so the object cannot
// go away between being found and being counted.
void take_ref(mem_obj *obj) {
    quib::MutexGuard guard(obj->lock);
    ++obj->refs;
}

// What leave_obj does once the reference is gone: destroys an unused dead
// or new object and queues its stored copy for erasure.
void destroy_if_unused(mem_obj *obj, bool drop_ref) {
    url_row *row = &url_table[url_hash(&obj->url)];
    mem_obj *child = nullptr;
    char *key = nullptr;
    struct disk_ref *ref = nullptr;
    std::string pass_key;
    {
        quib::MutexGuard guard(row->lock);
        if (!guard.locked()) {
            std::fputs("leave_obj(): Failed mutex lock in leave.\n", stderr);
            return;
        }
        int refs;
        if (drop_ref) {
            refs = quib::release_ref(obj);
        } else {
            quib::MutexGuard g(obj->lock);
            refs = obj->refs;
        }
        if (refs == 0 && quib::obj_has(obj, OBJ_DEAD | OBJ_NEW)) {
            {
                quib::MutexGuard d(obj->decision_lock);
                child = obj->child;
            }
            // A first fetch whose answer nobody could share (it stayed new):
            // the next requests for the URL fetch at once instead of waiting.
            if (quib::obj_has(obj, quib::engine::OBJ_FIRST_FETCH) && quib::obj_has(obj, OBJ_NEW) &&
                quib::obj_has(obj, OBJ_NO_CACHE) && obj->status_code > 0)
                pass_key = quib::engine::pass_key(obj->url);
            if (quib::obj_has(obj, OBJ_ON_DISK)) {
                my_xlog(LOG_STOR | LOG_DBG, "leave_obj(): Must be erased from storage.\n");
                key = obj_storage_key(obj);
                ref = obj->disk_ref;
                obj->disk_ref = nullptr;
            }
            destroy_obj(obj);
        }
    }
    // Marked once the row is free: the mark's length is a setting.
    if (!pass_key.empty()) quib::engine::mark_pass_key(pass_key, quib::engine::hit_for_pass_seconds());
    if (child) leave_obj(child);
    if (key && ref && put_on_eraser_queue(key, ref) == 0) return;
    xfree(key);
    xfree(ref);
}

// Step after creation: a stored copy, when the index has one, is read into
// the fresh object.  Returns the object the caller gets.
mem_obj *load_from_disk(mem_obj *obj, const url *u, int flags, int *new_object, request *rq) {
    quib::ReadGuard config(config_lock);
    struct disk_ref *ref = nullptr;
    if (locate_url_on_disk(const_cast<url *>(u), &ref) != 0 || !ref) {
        my_xlog(LOG_DBG, "locate_in_mem(): Not found.\n");
        return obj;
    }
    if (!disk_ref_storage_ready(ref)) {
        xfree(ref);
        my_xlog(LOG_DBG, "locate_in_mem(): Not found.\n");
        return obj;
    }
    if (quib::XPtr<char> key{url_storage_key(u)})
        my_xlog(LOG_STOR | LOG_DBG, "locate_in_mem(): Found on disk: %s\n", key.get());
    obj->disk_ref = ref;
    if (new_object) *new_object = 0;
    {
        quib::MutexGuard g(obj->lock);
        obj->writers = 0;
    }
    if (load_obj_from_disk(obj, ref) != 0) {
        obj->disk_ref = nullptr;
        xfree(ref);
        if (new_object) *new_object = 1;
        quib::MutexGuard g(obj->lock);
        obj->writers = 1;
        return obj;
    }
    obj->resident_size = calculate_resident_size(obj);
    increase_hash_size(obj->row, obj->resident_size);
    if (obj->url.proto && strcasecmp(obj->url.proto, "ftp") == 0) obj->ftp_document = 1;
    quib::set_obj_flags(obj, OBJ_ON_DISK);
    if (rq && !quib::engine::variant_fits(obj, rq)) {
        // The stored variant is not the one this request asks for.
        if (new_object) *new_object = 1;
        // Whoever waited for this object looks again rather than taking
        // the URL for one whose answers are not shared.
        const bool first_fetch = quib::obj_has(obj, quib::engine::OBJ_FIRST_FETCH);
        quib::clear_obj_flags(obj, quib::engine::OBJ_FIRST_FETCH);
        quib::set_obj_flags(obj, OBJ_DEAD);
        quib::engine::wake_first_answer_waiters(obj);
        config.unlock();
        destroy_if_unused(obj, (flags & LOCATE_TAKE_REF) != 0);
        mem_obj *fresh = locate_in_mem(&rq->url, LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY |
                                                     LOCATE_MEMORY_ONLY, nullptr, nullptr);
        if (fresh && first_fetch) quib::set_obj_flags(fresh, quib::engine::OBJ_FIRST_FETCH);
        return fresh;
    }
    quib::clear_obj_flags(obj, OBJ_NEW);
    quib::engine::wake_first_answer_waiters(obj);
    quib::MutexGuard g(obj->decision_lock);
    pthread_cond_broadcast(&obj->decision_cond);
    return obj;
}

}  // namespace

bool quib::obj_is_for(const mem_obj *obj, const url *u) {
    return obj->url.port == u->port && same_text(obj->url.path, u->path, false) &&
           same_text(obj->url.host, u->host, true) && same_text(obj->url.proto, u->proto, true);
}

namespace quib::engine {

mem_obj *locate_joining(url *u, int flags, int *new_object, request *rq, join_policy join) {
    if (new_object) *new_object = 0;
    if (!u) return nullptr;
    url_row *row = &url_table[url_hash(u)];
    // A lookup waits for one first fetch at most (holding a reference to
    // it): after it, it finds what that fetch left or fetches for itself.
    const bool may_wait = join.may_wait && (flags & LOCATE_TAKE_REF);
    bool waited = false;
    for (;;) {
        mem_obj *obj = nullptr;
        mem_obj *loading = nullptr;
        {
            quib::MutexGuard guard(row->lock);
            if (!guard.locked()) {
                std::fputs("locate_in_mem(): Failed mutex lock\n", stderr);
                return nullptr;
            }
            if (!(flags & LOCATE_NEW_ONLY)) {
                if (mem_obj *found = find_in_row(row, u, flags, rq)) {
                    // A reader joins an object other threads load and send.
                    QUIB_CHECK_RECORD(found);
                    if (flags & LOCATE_TAKE_REF) take_ref(found);
                    found->last_access = quib::clock_now();
                    ++found->accesses;
                    found->rate = 0;
                    return found;
                }
                if (may_wait && !waited && !pass_marked(*u)) loading = first_fetch_in_row(row, u);
            }
            if (loading) {
                QUIB_CHECK_RECORD(loading);
                take_ref(loading);
            } else {
                if (!(flags & LOCATE_CREATE)) return nullptr;
                obj = quib::new_mem_obj(u);
                if (!obj) return nullptr;
                if (new_object) *new_object = 1;
                // The object that others wait for: only one per URL at a
                // time, and none while the URL is marked.
                if (join.may_lead && !waited && !(flags & LOCATE_NEW_ONLY) && !pass_marked(*u))
                    quib::set_obj_flags(obj, OBJ_FIRST_FETCH);
                quib::link_to_row(obj, row);
                if (flags & LOCATE_TAKE_REF) {
                    quib::MutexGuard g(obj->lock);
                    obj->refs = 1;
                }
            }
        }
        if (loading) {
            waited = true;
            if (mem_obj *shared = join_first_fetch(loading, u, flags, rq)) return shared;
            continue;
        }
        if (flags & LOCATE_MEMORY_ONLY) return obj;
        return load_from_disk(obj, u, flags, new_object, rq);
    }
}

}  // namespace quib::engine

extern "C" mem_obj *locate_in_mem(url *u, int flags, int *new_object, request *rq) {
    return quib::engine::locate_joining(u, flags, new_object, rq, quib::engine::join_policy{});
}

extern "C" void leave_obj(mem_obj *obj) {
    QUIB_CHECK_RECORD_OR_NULL(obj);
    if (obj) destroy_if_unused(obj, true);
}
