// The figures the status page charts, sampled once a minute into a ring
// that holds the last hour.  The samples hold running totals; the page
// draws the differences between neighbours (per minute) and the levels.
#pragma once

#include <pthread.h>

#include <ctime>
#include <vector>

namespace qbctl {

struct StatusSample {
    time_t    at = 0;
    long long requests = 0;       // HTTP requests since start
    long long hits = 0;           // of them served from the cache
    long long cache_bytes = 0;    // bytes sent to clients from the cache
    long long origin_bytes = 0;   // bytes sent to clients from origins and peers
    long long memory_bytes = 0;   // held by documents in memory now
    long long clients = 0;        // client connections now
};

// The figures as they are now.
StatusSample take_status_sample(time_t now);

// Sent bytes of an access-log tag count as from the cache when the body
// came from a stored copy (a hit of any kind).
bool tag_is_from_cache(const char *tag);

class StatusHistory {
public:
    static constexpr int kSlots = 61;           // an hour of minutes, both ends
    static constexpr int kIntervalSeconds = 60;

    // Keeps s when no sample was kept yet or a new minute has begun.
    // Safe from any thread.
    void offer(const StatusSample &s);
    // Whether a sample taken at `now` would be kept (the ticks ask first,
    // so that the figures are gathered once a minute, not every second).
    bool wants(time_t now) const;
    // The samples of the last hour before `now`, oldest first.
    std::vector<StatusSample> last_hour(time_t now) const;

private:
    mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    StatusSample ring_[kSlots];
    int next_ = 0;
    int count_ = 0;
};

// The process's history (the module ticks fill it).
StatusHistory &status_history();

}  // namespace qbctl
