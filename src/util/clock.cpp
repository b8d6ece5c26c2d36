// The server's one-second clock and the single reading of the system time.
#include "util/clock.h"

extern "C" {
// Set at load time so that log stamps and deadlines are sane even before the
// start-up code has read the clock for the first time.
time_t global_sec_timer = time(nullptr);
}

extern "C" time_t server_time(time_t *t)
{
    time_t now = time(nullptr);
    std::atomic_ref<time_t> clock(global_sec_timer);
    time_t seen = clock.load(std::memory_order_relaxed);
    // Only ever raise it: another thread may have stored a later second.
    while (now > seen && !clock.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    if (t) *t = now;
    return now;
}
