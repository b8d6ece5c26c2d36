// Life of one memory object: creation, references, state changes, unlinking
// from its row and destruction.
#include "cache/mem_obj_internal.h"
#include "cache/mapped_body.h"
#include "cache/row_index.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "quib/cache.h"
#include "quib/log.h"
#include "util/thread_safety.h"
#include "util/raii.h"
#include "util/xstrdup.h"
#include "util/clock.h"
#include "util/hot_mutex.h"
#include "util/abi_records.h"

// Plug-ins written in C see these records; a row stands in for an object at
// the head of its list, so both begin with their list pointer.
static_assert(std::is_standard_layout_v<mem_obj> && std::is_standard_layout_v<url_row>);
static_assert(offsetof(url_row, first) == 0 && offsetof(mem_obj, next) == 0);

namespace quib {

// Nobody else can reach the object before it is linked: its fields are set
// without its locks.
mem_obj *new_mem_obj(const url *u) NO_THREAD_SAFETY_ANALYSIS {
    auto *obj = static_cast<mem_obj *>(xmalloc(sizeof(mem_obj), "locate_in_mem(): for object"));
    if (!obj) return nullptr;
    std::memset(obj, 0, sizeof(*obj));
    quib::mark_record_live(obj);
    struct Copy { char *&to; const char *from; };
    const Copy copies[] = {{obj->url.proto, u->proto}, {obj->url.host, u->host},
                           {obj->url.path, u->path}, {obj->url.httpv, u->httpv}};
    for (const Copy &c : copies) {
        c.to = xstrdup(c.from, "locate_in_mem(): url part");
        if (c.from && !c.to) {
            free_obj_url(obj);
            xfree(obj);
            return nullptr;
        }
    }
    obj->url.port = u->port;
    obj->created = obj->last_access = quib::clock_now();
    obj->accesses = 1;
    obj->decided = 1;
    obj->writers = 1;
    obj->flags = OBJ_NEW;
    quib::init_hot_mutex(&obj->lock);
    quib::init_hot_mutex(&obj->state_lock);
    pthread_cond_init(&obj->state_cond, nullptr);
    pthread_mutex_init(&obj->decision_lock, nullptr);
    pthread_cond_init(&obj->decision_cond, nullptr);
    quib::name_lock(&obj->lock, quib::LockRank::obj);
    quib::name_lock(&obj->state_lock, quib::LockRank::obj_state);
    quib::name_lock(&obj->decision_lock, quib::LockRank::obj_decision);
    std::atomic_ref<int>(obj_number).fetch_add(1);
    return obj;
}

void free_obj_url(mem_obj *obj) {
    xfree(obj->url.proto);
    xfree(obj->url.host);
    xfree(obj->url.path);
    xfree(obj->url.httpv);
    obj->url.proto = obj->url.host = obj->url.path = obj->url.httpv = nullptr;
}

void link_to_row(mem_obj *obj, url_row *row) REQUIRES(row->lock) {
    obj->row = row;
    obj->url_key = url_key(&obj->url);
    index_insert(row, obj);
    obj->next = row->first;
    obj->prev = reinterpret_cast<mem_obj *>(row);
    if (row->first) row->first->prev = obj;
    row->first = obj;
}

int release_ref(mem_obj *obj) {
    QUIB_CHECK_RECORD(obj);
    int refs;
    {
        MutexGuard guard(obj->lock);
        refs = --obj->refs;
    }
    if (refs < 0) {
        my_xlog(LOG_INFO | LOG_CACHE, "release_obj(): obj->refs < 0 = %d\n", refs);
        flush_log_file(&debug_log);
        exit(0);
    }
    return refs;
}

}  // namespace quib

namespace {

// Takes the object out of its row's list; the row head counts as an object
// whose `next` is the row's `first`.  The caller holds the row's lock,
// which it reached by the URL's hash rather than through obj->row.
void unlink_from_row(mem_obj *obj) NO_THREAD_SAFETY_ANALYSIS {
    url_row *row = obj->row;
    if (!row) return;
    quib::index_remove(row, obj);
    if (obj->prev == reinterpret_cast<mem_obj *>(row) || !obj->prev)
        row->first = obj->next;
    else
        obj->prev->next = obj->next;
    if (obj->next) obj->next->prev = obj->prev;
}

}  // namespace

// Only gives the reference back. Even a dead object with no references left stays in its row,
// since destruction is left to leave_obj.
extern "C" void release_obj(mem_obj *obj) {
    if (obj) quib::release_ref(obj);
}

extern "C" void destroy_obj(mem_obj *obj) {
    if (!obj) return;
    QUIB_CHECK_RECORD(obj);
    unlink_from_row(obj);
    quib::free_obj_url(obj);
    quib::engine::unmap_body(obj);
    free_chain(obj->container);
    free_av_list(obj->headers);
    xfree(obj->disk_ref);
    pthread_mutex_destroy(&obj->decision_lock);
    pthread_cond_destroy(&obj->decision_cond);
    pthread_mutex_destroy(&obj->state_lock);
    pthread_cond_destroy(&obj->state_cond);
    pthread_mutex_destroy(&obj->lock);
    quib::forget_lock(&obj->decision_lock);
    quib::forget_lock(&obj->state_lock);
    quib::forget_lock(&obj->lock);
    // A detached object's size already left its row.
    if (obj->row && obj->resident_size > 0) decrease_hash_size(obj->row, obj->resident_size);
    std::atomic_ref<int>(obj_number).fetch_sub(1);
    quib::mark_record_dead(obj);
    xfree(obj);
}

extern "C" void detach_from_table(mem_obj *obj) {
    if (!obj) return;
    QUIB_CHECK_RECORD(obj);
    if (!obj->row) return;
    unlink_from_row(obj);
    if (obj->resident_size > 0) decrease_hash_size(obj->row, obj->resident_size);
    obj->row = nullptr;
    obj->next = obj->prev = nullptr;
}

extern "C" void change_state(mem_obj *obj, int state) {
    if (!obj) return;
    QUIB_CHECK_RECORD(obj);
    quib::MutexGuard guard(obj->state_lock);
    obj->state = state;
    pthread_cond_broadcast(&obj->state_cond);
}

extern "C" int store_in_chain(const char *src, int size, mem_obj *obj) {
    QUIB_CHECK_RECORD_OR_NULL(obj);
    return store_in_hot_chain(src, size, obj ? &obj->hot : nullptr);
}

extern "C" av *mem_obj_headers(mem_obj *obj) {
    QUIB_CHECK_RECORD_OR_NULL(obj);
    return obj ? obj->headers : nullptr;
}

extern "C" int calculate_resident_size(mem_obj *obj) {
    if (!obj) return 0;
    QUIB_CHECK_RECORD(obj);
    long long total = sizeof(mem_obj);
    const mapped_body *m = obj->mapped_body;
    for (const buff *b = obj->container; b; b = b->next) {
        total += sizeof(buff);
        // Views of storage blocks live in the page cache, not here.
        if (!(m && !m->runs.empty() && quib::engine::area_at(m, b->data))) total += b->size;
    }
    for (const av *a = obj->headers; a; a = a->next) {
        total += sizeof(av);
        if (a->attr) total += std::strlen(a->attr);
        if (a->val) total += std::strlen(a->val);
    }
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}
