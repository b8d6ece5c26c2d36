// The server clock inside the core.  global_sec_timer is a plain time_t so
// that C plug-ins can read it; the core reads and writes it atomically so that
// the threads racing on it never form a data race.
#pragma once

#include <time.h>

#include <atomic>

#include "quib/util.h"

namespace quib {

// The clock as last raised or set, without reading the system time.
inline time_t clock_now()
{
    return std::atomic_ref<time_t>(global_sec_timer).load(std::memory_order_relaxed);
}

// Sets the clock to the system time even when that went backwards (the
// once-a-second tick of the statistics thread).  Returns the time set.
inline time_t clock_sync()
{
    time_t now = time(nullptr);
    std::atomic_ref<time_t>(global_sec_timer).store(now, std::memory_order_relaxed);
    return now;
}

}  // namespace quib
