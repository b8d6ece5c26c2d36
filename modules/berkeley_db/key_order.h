// Order of index keys: shorter first, then byte by byte.
#pragma once

#include <cstddef>

namespace qbdb {
int compare_keys(const void *a, size_t alen, const void *b, size_t blen);
// Cache size from the text after `db_cache_mem`: a decimal number, times
// 1024, 1048576 or 1073741824 when the text holds k, m or g (either case;
// the last that matches in that order wins).
long long parse_cache_size(const char *text);
}  // namespace qbdb
