// Whether a response may be kept, and how a stored one may answer a
// request: fresh, stale with the client's or the origin's leave, or only
// after revalidation (RFC 9111 sections 3, 4.2 and 5.2).
#pragma once

#include "quib/cache.h"
#include "quib/request.h"

// Revalidation flag beyond the session's three: the stale copy is served
// at once and revalidated afterwards (stale-while-revalidate).
#define RFLAG_BACKGROUND 8

namespace quib::engine {

// The object's status and freshness allow keeping it as a document.
bool may_store(mem_obj *obj, int negative_cache_seconds);

// The stored variant answers the request (Vary, and the headers-match
// plug-ins when any are loaded).
bool variant_fits(mem_obj *obj, request *rq);

// The revalidation flags (RFLAG_*) for serving `obj` to `rq`, from the
// object's age and lifetime, its Cache-Control and the request's.
int reuse_flags(request *rq, mem_obj *obj);

// The stored copy must never be served stale (must-revalidate,
// proxy-revalidate, s-maxage, no-cache).
bool never_stale(mem_obj *obj);

// The answer may be shared although its request carried Authorization:
// it says public, s-maxage or must-revalidate (RFC 9111 section 3.5).
bool shared_despite_authorization(mem_obj *obj);

// A stored copy may answer this request: any copy for a request without
// Authorization, only a copy shared_despite_authorization for one with it.
bool may_answer_authorized(request *rq, mem_obj *obj);

// The copy is stale by no more than `window` seconds.
bool stale_within(mem_obj *obj, int window);

}  // namespace quib::engine
