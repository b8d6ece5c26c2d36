// What a fetch needs to use a kept upstream connection: the pool key of
// its destination, the request text that keeps the connection open, and
// the check that a kept connection still answers.
#pragma once

#include <string>

#include "cache/engine_util.h"
#include "cache/upstream_pool.h"
#include "quib/request.h"

namespace quib::engine {

// The key of the request's origin (or parent) connection; false when the
// request's connection must not be kept or taken from the pool.
bool origin_key(request *rq, upstream_key &key);
bool parent_key(request *rq, const parent_settings &parent, upstream_key &key);

// Turns a built request into one that keeps the connection open.
void keep_connection_open(std::string &text);

// Whether an answer begins on so within timeout_ms (its first byte is not
// consumed), or the connection turned out closed.
enum class answer_start { started, gone, slow };
answer_start answer_starts(int so, long long timeout_ms);

}  // namespace quib::engine
