// Sizing rule shared by the buffer code and its tests.
#pragma once

#include <climits>

namespace quib {

// Growth size for a buffer that must hold n bytes: the next multiple of 64
// strictly above n (so 64 becomes 128).  Returns -1 when that would not fit
// in an int, which callers treat as an allocation failure.
constexpr int round64(int n) {
    if (n < 0 || n > INT_MAX - 64) return -1;
    return n / 64 * 64 + 64;
}

}  // namespace quib
