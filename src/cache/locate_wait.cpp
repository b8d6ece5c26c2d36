#include "cache/locate_wait.h"

#include <pthread.h>
#include <time.h>

#include "cache/conditional.h"
#include "cache/obj_flags.h"
#include "cache/pass_marks.h"
#include "cache/pieces.h"
#include "cache/reuse.h"
#include "config/current.h"
#include "quib/config.h"
#include "quib/log.h"
#include "util/clock.h"
#include "util/raii.h"
#include "util/abi_records.h"

namespace quib::engine {

namespace {

// The waiters look at the object again this often even without a wake-up:
// a loader that ends without a state change (a disk copy read, a refusal
// before any fetch) is noticed all the same.
constexpr int kRecheckSeconds = 1;

// The outcome obj's flags and state tell so far; false while it is open.
bool judge(mem_obj *obj, first_answer &outcome) REQUIRES(obj->state_lock) {
    if (obj_has(obj, OBJ_DEAD)) {
        // A first fetch that was given up for another (a stored copy of
        // a different variant) says nothing about the URL's answers.
        outcome = obj_has(obj, OBJ_FIRST_FETCH) ? first_answer::not_shared : first_answer::gave_up;
        return true;
    }
    if (!obj_has(obj, OBJ_NEW)) {
        outcome = first_answer::shared;
        return true;
    }
    // The header block is in, yet the object stays new: nobody shares it.
    if (obj->state >= STATE_HEADERS && obj_has(obj, OBJ_NO_CACHE)) {
        outcome = first_answer::not_shared;
        return true;
    }
    return false;
}

const char *text(const char *s) { return s ? s : ""; }

}  // namespace

join_policy join_policy_for(const request *rq, bool miss_denied) {
    join_policy p;
    if (!rq || rq->meth != METH_GET || rq->proto != RQ_PROTO_HTTP) return p;
    if ((rq->flags & RQ_HAS_AUTHORIZATION) || rq->url.login) return p;
    p.may_wait = true;
    p.may_lead = !miss_denied && !(rq->flags & RQ_HAS_RANGE) && !client_conditional(rq);
    return p;
}

first_answer wait_first_answer(mem_obj *obj, int limit_seconds) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const time_t give_up_at = deadline.tv_sec + (limit_seconds > 0 ? limit_seconds : 1);
    MutexGuard g(obj->state_lock);
    first_answer outcome = first_answer::gave_up;
    for (;;) {
        if (judge(obj, outcome)) return outcome;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec >= give_up_at) return first_answer::gave_up;
        timespec slice{now.tv_sec + kRecheckSeconds, now.tv_nsec};
        if (slice.tv_sec > give_up_at) slice = {give_up_at, 0};
        pthread_cond_timedwait(&obj->state_cond, &obj->state_lock, &slice);
    }
}

void wake_first_answer_waiters(mem_obj *obj) {
    MutexGuard g(obj->state_lock);
    pthread_cond_broadcast(&obj->state_cond);
}

int hit_for_pass_seconds() {
    return cfg().hit_for_pass_time;
}

mem_obj *join_first_fetch(mem_obj *obj, const url *u, int flags, request *rq) {
    QUIB_CHECK_RECORD(obj);
    int limit;
    // The fetch has its first-byte time-out to get its header block;
    // connecting comes before that.
    limit = (cfg().first_byte_timeout > 0 ? cfg().first_byte_timeout : 60) + 10;
    my_xlog(LOG_CACHE | LOG_DBG, "locate_in_mem(): waits for the fetch under way: %s%s\n", text(u->host),
            text(u->path));
    const first_answer outcome = wait_first_answer(obj, limit);
    // The loader's thread had the object meanwhile: it is still alive, as
    // this thread holds a reference.
    QUIB_CHECK_RECORD(obj);
    if (outcome == first_answer::shared) {
        url_row *row = &url_table[url_hash(u)];
        MutexGuard guard(row->lock);
        if (guard.locked() && obj->row == row && !obj_has(obj, OBJ_DEAD | OBJ_NEW | OBJ_PARTIAL) &&
            ((flags & LOCATE_ANY_VARIANT) || (rq && variant_fits(obj, rq)))) {
            obj->last_access = clock_now();
            ++obj->accesses;
            obj->rate = 0;
            my_xlog(LOG_CACHE | LOG_DBG, "locate_in_mem(): shares the fetch under way: %s%s\n", text(u->host),
                    text(u->path));
            return obj;
        }
    } else if (outcome == first_answer::not_shared) {
        my_xlog(LOG_CACHE | LOG_DBG, "locate_in_mem(): the answer is not shared, fetching apart: %s%s\n",
                text(u->host), text(u->path));
        mark_pass(*u, hit_for_pass_seconds());
    }
    leave_obj(obj);
    return nullptr;
}

}  // namespace quib::engine
