// Result strings of the text utilities: xmalloc'ed, sized from the input with
// overflow checked.
#pragma once

#include <stddef.h>

#include <climits>

#include "quib/util.h"

namespace quib {

// xmalloc of `bytes`, or nothing when that does not fit the allocator's int.
inline char *alloc_text(size_t bytes, const char *what)
{
    if (bytes == 0 || bytes > static_cast<size_t>(INT_MAX)) return nullptr;
    return static_cast<char *>(xmalloc(static_cast<int>(bytes), what));
}

// Value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace quib
