// After a successful unsafe request (POST, PUT, DELETE, PATCH) the stored answers
// for its URL, and for the same-host URLs its answer names in Location and
// Content-Location, are out of date (RFC 9111 section 4.4).
#pragma once

#include "quib/cache.h"
#include "quib/request.h"

namespace quib::engine {

// Marks every stored variant of `u`, in memory and on disk, for removal.
void invalidate_url(url *u);

// The invalidation after `rq` got `answer` (its status and headers).
void invalidate_after_unsafe(request *rq, mem_obj *answer);

}  // namespace quib::engine
