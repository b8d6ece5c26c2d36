// Byte-range arithmetic of partial answers from a complete object.
#pragma once

#include <string>

namespace quib::engine {

struct range_plan {
    int start = 0;      // first body byte sent (lowered to the total)
    int chain_start = 0;  // where that byte lies in the object's body chain
    int length = 0;     // body bytes sent
    int total = 0;      // body size
    bool bounded = false;  // an end was given and lies below the total
    std::string content_range;  // "bytes %d-%d/%d"
};

// Plan for "Range: bytes=from-to" (to = -1 when open) over a body of
// `total` bytes.
range_plan plan_range(int from, int to, int total);

// Plan for bytes first..last of a document of `total` bytes out of a stored
// piece of it whose chain holds the first of them at `chain_start`.
range_plan plan_piece(long long first, long long last, long long total, long long chain_start);

}  // namespace quib::engine
