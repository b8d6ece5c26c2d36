// One fetch per URL: a cacheable miss that finds the URL's first fetch under
// way waits for that fetch's header block instead of asking the origin
// again, then shares its body as it arrives.  An answer that cannot be
// shared lets the waiters go to fetch on their own and marks the URL for a
// while (cache/pass_marks.h), so the next requests do not wait again.
#pragma once

#include <cstdint>

#include "quib/cache.h"
#include "quib/request.h"

namespace quib::engine {

// The core's own object bit: the object is a URL's first fetch, and
// lookups for the URL wait for its header block.  Kept across a retry of
// the fetch (a parent's 403/504, an interim answer).
constexpr uint32_t OBJ_FIRST_FETCH = 0x40000000u;

// How a lookup joins a fetch under way.
struct join_policy {
    bool may_wait = false;  // waits for the header block of a first fetch
    bool may_lead = false;  // the object it creates is a first fetch
};

// A plain GET may wait; one whose answer serves others too (no range, no
// condition of its own, allowed to fetch) may lead.  Requests with
// credentials do neither.
join_policy join_policy_for(const request *rq, bool miss_denied);

enum class first_answer {
    shared,      // its header block came and the object is shared
    not_shared,  // private, not kept, or the fetch failed
    gave_up,     // no outcome within the wait's limit
};

// Waits, holding a reference to obj, until its first answer decides
// whether it is shared; at most `limit_seconds`.
first_answer wait_first_answer(mem_obj *obj, int limit_seconds);

// Wakes the lookups waiting for obj's outcome (a change they judge by the
// object's flags rather than its state).
void wake_first_answer_waiters(mem_obj *obj);

// The lookup that waited (flags as locate_in_mem's): obj, with the
// reference taken and counted as a lookup, when its answer is shared and
// fits rq; else nothing, the reference given back, and the URL marked when
// the answer could not be shared.
mem_obj *join_first_fetch(mem_obj *obj, const url *u, int flags, request *rq);

// locate_in_mem, joining a URL's first fetch as `join` allows.
mem_obj *locate_joining(url *u, int flags, int *new_object, request *rq, join_policy join);

// Seconds a URL stays marked after an answer that could not be shared.
int hit_for_pass_seconds();

}  // namespace quib::engine
