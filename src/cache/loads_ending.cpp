#include "cache/loads_ending.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace quib::engine {

namespace {
std::atomic<int> ending{0};
}  // namespace

void LoadEnding::begin() {
    if (held_) return;
    held_ = true;
    ending.fetch_add(1, std::memory_order_relaxed);
}

void LoadEnding::end() {
    if (!held_) return;
    held_ = false;
    ending.fetch_sub(1, std::memory_order_release);
}

bool wait_for_ending_loads(int max_ms) {
    // Only at shutdown, and a completion takes microseconds: polling is enough.
    for (int waited = 0; ending.load(std::memory_order_acquire) > 0; ++waited) {
        if (waited >= max_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quib::engine
