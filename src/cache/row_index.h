// Each URL-table row's index: buckets of the row's objects keyed by a 64-bit
// hash of the whole URL, so a lookup looks at the few objects that share its
// key instead of walking the row.  The buckets double as the row's
// population grows; everything here runs under the row's lock.
#pragma once

#include <cstdint>

#include "quib/cache.h"

namespace quib {

// The key of u: equal for URLs that same_url calls equal (scheme and host
// compared ignoring case, an absent part like an empty one).
uint64_t url_key(const url *u);

// Adds obj (its url_key set) to its row's index; objects of one key stay
// newest first, like the row's list.
void index_insert(url_row *row, mem_obj *obj);
// Takes obj out of the row's index; nothing when it is not there.
void index_remove(url_row *row, mem_obj *obj);
// The newest object of the row whose key may be `key`; follow bucket_next
// and compare url_key (other keys share buckets).  Nothing for a row outside
// the URL table.
mem_obj *index_first(url_row *row, uint64_t key);

// Buckets of the row (for tests and reports).
uint32_t index_buckets(const url_row *row);

}  // namespace quib
