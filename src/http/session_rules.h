// Pure decisions of the client session's dispatch: scheme codes, which
// requests bypass the cache, and the revalidation a client's cache-control
// directives ask for.
#pragma once

#include "quib/request.h"
#include "quib/util.h"

namespace quib {

// RQ_PROTO_HTTP for "http", RQ_PROTO_FTP for "ftp" (any case), else RQ_PROTO_OTHER.
int request_proto(const char *scheme);

// The request itself rules out caching: not GET, no-store, credentials.
// (ftp requests are judged by the caller: they are never ruled out here.)
bool uncacheable_request(const request *rq);

// A stop_cache word occurs in the path.
bool stop_cache_matches(const string_list *words, const char *path);

// What max-age, max-stale and min-fresh ask for an object of the given age
// and freshness lifetime (negative: estimated heuristically).  Returns the
// revalidation flags; *stale_lifetime_log is set when the max-stale rule
// demanded revalidation (the caller logs it).
int directive_rflags(const request *rq, int age, int lifetime, bool *stale_lifetime_log);

}  // namespace quib
