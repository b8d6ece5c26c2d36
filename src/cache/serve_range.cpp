/*
 * Works out the offsets, length and Content-Range text that serve.cpp sends a partial answer by,
 * from a whole body or a stored piece.
 */
#include "cache/serve_range.h"

#include <algorithm>

namespace quib::engine {

range_plan plan_range(int from, int to, int total) {
    range_plan p;
    p.total = std::max(total, 0);
    // A start past the end becomes the total, which leaves length 0 and no body to send.
    p.start = std::clamp(from, 0, p.total);
    p.chain_start = p.start;
    // An end before the start is no usable bound: the remainder is sent.
    if (to >= p.start && to < p.total) {
        p.bounded = true;
        p.length = to - p.start + 1;
        p.content_range = "bytes " + std::to_string(p.start) + "-" + std::to_string(to) + "/" +
                          std::to_string(p.total);
    } else {
        // Also taken for an end at or past the total: 900 to 1200 of 1000 gives 100 bytes, "bytes
        // 900-999/1000".
        p.length = p.total - p.start;
        p.content_range = "bytes " + std::to_string(p.start) + "-" + std::to_string(p.total - 1) +
                          "/" + std::to_string(p.total);
    }
    return p;
}

range_plan plan_piece(long long first, long long last, long long total, long long chain_start) {
    range_plan p;
    p.start = static_cast<int>(first);
    // Differs from start because the chain holds only the piece, not the whole document.
    p.chain_start = static_cast<int>(chain_start);
    p.total = static_cast<int>(total);
    p.length = static_cast<int>(last - first + 1);
    p.bounded = last < total - 1;
    p.content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
    return p;
}

}  // namespace quib::engine
