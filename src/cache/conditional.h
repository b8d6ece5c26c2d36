// A client's own conditional request (If-None-Match, If-Modified-Since)
// against a stored answer (RFC 9110 section 13).
#pragma once

#include <string>

#include "quib/cache.h"
#include "quib/request.h"

namespace quib::engine {

// The client asked conditionally (a valid If-Modified-Since date or an
// If-None-Match).
bool client_conditional(const request *rq);

// The stored answer satisfies the client's condition, so a 304 answers it:
// If-None-Match by weak comparison with the stored ETag, taking precedence
// over If-Modified-Since, which is compared with Last-Modified (or Date).
bool not_modified_for(const request *rq, mem_obj *obj);

// The 304 header block for a stored answer: status line, the stored
// fields a 304 carries and the current Age.
std::string not_modified_block(mem_obj *obj, int age);

// The stored value of the header `name` (with its colon), or nullptr.
const char *stored_header(mem_obj *obj, const char *name);

}  // namespace quib::engine
