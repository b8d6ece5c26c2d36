// Request and byte counters of the client groups: the current second, the
// two seconds before, and totals.  The group record built by the
// configuration has no room for them, so they live here, one set per group,
// guarded by the group's own mutex (group_mutex).  Every caller holds
// config_lock for reading, which keeps the group alive.
#pragma once

#include <stdint.h>
#include <time.h>

struct group;

namespace quib {

struct GroupCounters {
    int64_t requests_now = 0, requests_prev = 0, requests_prev2 = 0;
    int64_t bytes_now = 0, bytes_prev = 0, bytes_prev2 = 0;
    int64_t requests_total = 0, bytes_total = 0;
};

// Adds one request to the group's current second and returns that second's
// count (the maxreqrate check).  0 when no counters could be made.
int64_t add_group_request(group *g);
// Adds bytes sent on behalf of the group to its current second.
void add_group_bytes(group *g, int bytes);
// A copy taken under the group's mutex (zeros for a group never counted).
GroupCounters group_counters(group *g);

// The once-a-second roll of one group: the current second goes into the
// totals and the history shifts (now -> prev -> prev2, now = 0).
void roll_group_counters(group *g);

// Drops the counters of groups no longer in the list (after a configuration
// re-read freed the old groups).  Caller holds config_lock for reading.
void forget_groups_not_in(const group *list);

// Domain decision cache of a group: entries not in use without data, or with
// data decided at least kDecisionMaxAge seconds before now, are deleted.
// Returns the result of hash_operate (EBUSY when it met an entry in use
// that it had to leave).
inline constexpr time_t kDecisionMaxAge = 1800;
int sweep_decision_cache(group *g, time_t now);

// The statistics thread's pass over the group list (file order): roll each
// group's counters; then, for a group with a decision cache, either count
// down the shared countdown or, once it is 0, sweep that cache (a sweep that
// had to stop at an entry in use sets the countdown back to 5).
inline constexpr int kSweepCountdown = 5;
void roll_groups(group *list, time_t now, int &countdown);

}  // namespace quib
