// A found object's serving in its two steps: served as it is when it may
// be, else revalidated with its origin first.  send_from_mem is the two in
// a row; a request's Hit and Revalidate steps call them one each.
#pragma once

#include "quib/cache.h"
#include "quib/request.h"

namespace quib::engine {

struct found_serving {
    int rflags = 0;         // RFLAG_*: the revalidation the caller asks for
    long long start_ms = 0; // set by serve_if_fresh: the log line's elapsed time starts here
};

// Serves obj when no revalidation is due (or not at all, to a method no
// copy answers) and returns true; false when it must be revalidated
// first: how.rflags then carries RFLAG_MUST_REVALIDATE.
bool serve_if_fresh(int so, request *rq, mem_obj *obj, found_serving &how) noexcept;

// Revalidates obj and serves the outcome, or, when another client is at it
// already, waits for that outcome and serves it.
void serve_revalidated(int so, request *rq, mem_obj *obj, const found_serving &how) noexcept;

}  // namespace quib::engine
