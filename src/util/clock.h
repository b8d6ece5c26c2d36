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
// The system time is read after the clock and stored only if nobody stored
// meanwhile: a plain store could put back a second read just before another
// thread raised the clock, and ages computed then would come out negative.
inline time_t clock_sync()
{
    std::atomic_ref<time_t> clock(global_sec_timer);
    time_t seen = clock.load(std::memory_order_relaxed);
    time_t now = time(nullptr);
    while (!clock.compare_exchange_weak(seen, now, std::memory_order_relaxed)) now = time(nullptr);
    return now;
}

}  // namespace quib
