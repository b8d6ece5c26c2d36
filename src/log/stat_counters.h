// Counters of quib_stat that every session bumps.  They are changed with
// relaxed atomic operations instead of under quib_stat.lock, so serving a
// request takes no process-wide lock; the mutex still guards the minute
// bookkeeping (times and peaks) that only the statistics thread writes.
// Readers take the counters with stat_load (or __atomic_load_n from C).
#pragma once

#include <atomic>

namespace quib {

inline void stat_add(int &counter, int delta = 1) {
    std::atomic_ref<int>(counter).fetch_add(delta, std::memory_order_relaxed);
}

inline int stat_load(const int &counter) {
    return std::atomic_ref<int>(const_cast<int &>(counter)).load(std::memory_order_relaxed);
}

// The counter's value, leaving 0 in its place.
inline int stat_take(int &counter) {
    return std::atomic_ref<int>(counter).exchange(0, std::memory_order_relaxed);
}

}  // namespace quib
