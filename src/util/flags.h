// The main loop's request flags (huped, killed, logrotate) are plain ints of
// the plug-in ABI; every thread reads and writes them through these.
#pragma once

#include <atomic>

namespace quib {

inline bool flag_is_set(int &flag) {
    return std::atomic_ref<int>(flag).load(std::memory_order_acquire) != 0;
}
inline void flag_set(int &flag) { std::atomic_ref<int>(flag).store(1, std::memory_order_release); }
inline void flag_clear(int &flag) { std::atomic_ref<int>(flag).store(0, std::memory_order_release); }

}  // namespace quib
