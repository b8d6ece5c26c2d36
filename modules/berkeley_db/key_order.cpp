/*
 * Orders index keys by length before content and turns a cache-size setting into a number of
 * bytes.
 */
#include "key_order.h"

#include <cstdlib>
#include <cstring>

namespace qbdb {

int compare_keys(const void *a, size_t alen, const void *b, size_t blen) {
    if (alen != blen) return alen < blen ? -1 : 1;
    // Two empty keys are equal, and their pointers, possibly null, never reach memcmp.
    if (alen == 0) return 0;
    return std::memcmp(a, b, alen);
}

long long parse_cache_size(const char *text) {
    if (!text) return 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (v < 0) v = 0;
    if (std::strpbrk(text, "kK")) v *= 1024LL;
    if (std::strpbrk(text, "mM")) v = std::strtoll(text, nullptr, 10) * 1048576LL;
    if (std::strpbrk(text, "gG")) v = std::strtoll(text, nullptr, 10) * 1073741824LL;
    return v < 0 ? 0 : v;
}

}  // namespace qbdb
