// The statistics thread: the server's once-a-second heartbeat (clock,
// module ticks, neighbour state, bandwidth counters, idle address records,
// stale group cache entries) and, once per statistics period (60 seconds),
// the closing of a statistics minute with its report in the debug log and
// the statistics file.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

#include "quib/config.h"
#include "quib/core.h"

extern "C" {

// The thread body (the name `statistics` is the statistics file setting):
// started with no argument it runs until the process exits; with an
// argument it returns at once.
void *statistics_thread(void *arg);

}  // extern "C"

namespace quib {

// Length of a statistics "minute" in seconds: 60 unless changed by the
// setter (tests) or, when the thread starts, by QUIB_TEST_STATISTICS_PERIOD
// in the environment (1..60; the end-to-end tests).
inline constexpr int kDefaultStatisticsPeriod = 60;
void set_statistics_period(int seconds);
int  statistics_period();

// The fields of quib_stat, copied out from under its mutex.
struct StatSnapshot {
    int      clients = 0, requests = 0, hits = 0, icp_requests = 0;
    int      requests_min = 0, hits_min = 0, requests_last_min = 0, hits_last_min = 0;
    int      free_space = 0, icp_min = 0, icp_last_min = 0;
    uint32_t peak_requests_min = 0, peak_icp_min = 0, peak_clients = 0;
    time_t   minute_start = 0, last_minute_start = 0;
    int      drops_min = 0, drops = 0;
};
StatSnapshot snapshot_of(const quib_stat_rec &s);

// Closes the current minute of the record at `now` under its mutex and
// returns the copy taken before: the minute's counters move to the
// last-minute fields, the per-minute ones restart at 0, and the peaks rise.
StatSnapshot close_statistics_minute(quib_stat_rec &stat, time_t now);

// Rates of a closed minute (from the copy close_statistics_minute returned).
struct MinuteRates {
    int req_rate;    // the minute's requests per second
    int hits_rate;   // the minute's hits in percent of its requests; 0 without any
};
MinuteRates minute_rates(const StatSnapshot &minute, int period_seconds);

// The per-minute lines of the debug log.
void log_minute_report(const StatSnapshot &minute, const MinuteRates &rates);

// The statistics file's text, and its writing (created 0600, truncated).
// write_statistics_file returns 0, or -1 after logging the failure.
std::string statistics_file_text(const StatSnapshot &minute, const MinuteRates &rates,
                                 time_t uptime);
int write_statistics_file(const char *path, const std::string &text);

// Neighbour state: an ICP neighbour is down when its last answer and our
// last query are more than kPeerSilence seconds apart.  Neighbours without
// an ICP port are left alone (a failed connection marks them down).
inline constexpr time_t kPeerSilence = 10;
bool peer_silent(const peer &p);
void update_peer_states(peer *list);

}  // namespace quib
