#include "cache/serve_range.h"

#include <algorithm>

namespace quib::engine {

range_plan plan_range(int from, int to, int total) {
    range_plan p;
    p.total = std::max(total, 0);
    p.start = std::clamp(from, 0, p.total);
    // An end before the start is no usable bound: the remainder is sent.
    if (to >= p.start && to < p.total) {
        p.bounded = true;
        p.length = to - p.start + 1;
        p.content_range = "bytes " + std::to_string(p.start) + "-" + std::to_string(to) + "/" +
                          std::to_string(p.total);
    } else {
        p.length = p.total - p.start;
        p.content_range = "bytes " + std::to_string(p.start) + "-" + std::to_string(p.total - 1) +
                          "/" + std::to_string(p.total);
    }
    return p;
}

}  // namespace quib::engine
