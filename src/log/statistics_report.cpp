// Closing a statistics minute: the copy of quib_stat, its rates, the lines
// of the debug log and the statistics file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/statistics.h"
#include "quib/log.h"
#include "util/raii.h"
#include "log/stat_counters.h"

namespace quib {

namespace {

// Turns the live counters of quib_stat into a closed minute and presents it.
// close_statistics_minute copies and resets the record under its mutex; the returned StatSnapshot
// then feeds minute_rates, and both go to log_minute_report and statistics_file_text, which need
// no lock because they work on copies. write_statistics_file puts the finished text on disk and
// reports failure by its result.
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *format, ...) {
    char line[128];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so a 200-character result is
    // clamped to the 127 characters the buffer really holds.
    if (n > 0) out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

template <typename T> void raise_to(uint32_t &peak, T value) {
    // The sign is tested before the cast: -1 would become 4294967295 and stay as the peak for
    // good.
    if (value > 0 && static_cast<uint32_t>(value) > peak) peak = static_cast<uint32_t>(value);
}

constexpr int kReportClass = LOG_NOTICE | LOG_INFO | LOG_DBG;

}  // namespace

// Takes no lock itself. The plain fields need the caller to hold s.lock, while the counters
// sessions bump are loaded atomically one by one, so they need not all show the same instant.
StatSnapshot snapshot_of(const quib_stat_rec &s) {
    StatSnapshot c;
    c.clients = stat_load(s.clients);
    c.requests = stat_load(s.requests);
    c.hits = stat_load(s.hits);
    c.icp_requests = stat_load(s.icp_requests);
    c.requests_min = stat_load(s.requests_min);
    c.hits_min = stat_load(s.hits_min);
    c.requests_last_min = s.requests_last_min;
    c.hits_last_min = s.hits_last_min;
    c.free_space = s.free_space;
    c.icp_min = stat_load(s.icp_min);
    c.icp_last_min = s.icp_last_min;
    c.peak_requests_min = s.peak_requests_min;
    c.peak_icp_min = s.peak_icp_min;
    c.peak_clients = s.peak_clients;
    c.minute_start = s.minute_start;
    c.last_minute_start = s.last_minute_start;
    c.drops_min = stat_load(s.drops_min);
    c.drops = stat_load(s.drops);
    return c;
}

StatSnapshot close_statistics_minute(quib_stat_rec &stat, time_t now) {
    MutexGuard g(stat.lock);
    StatSnapshot before = snapshot_of(stat);
    // Counts that arrive between the snapshot and the reset belong to the
    // minute they are taken with.
    before.requests_min = stat_take(stat.requests_min);
    before.hits_min = stat_take(stat.hits_min);
    before.icp_min = stat_take(stat.icp_min);
    before.drops_min = stat_take(stat.drops_min);
    stat.requests_last_min = before.requests_min;
    stat.hits_last_min = before.hits_min;
    // Must come before minute_start is overwritten, or both fields would hold the new start.
    stat.last_minute_start = stat.minute_start;
    stat.minute_start = now;
    stat.icp_last_min = before.icp_min;
    raise_to(stat.peak_requests_min, stat.requests_last_min);
    raise_to(stat.peak_icp_min, stat.icp_last_min);
    // The client count is sampled here only at the close, not followed through the minute.
    raise_to(stat.peak_clients, stat_load(stat.clients));
    return before;
}

MinuteRates minute_rates(const StatSnapshot &minute, int period_seconds) {
    MinuteRates r{};
    // Whole division drops the fraction: 150 requests in 60 seconds give 2, and 45 give 0.
    r.req_rate = period_seconds > 0 ? minute.requests_min / period_seconds : 0;
    r.hits_rate = minute.requests_min > 0
                      ? static_cast<int>(int64_t{minute.hits_min} * 100 / minute.requests_min)
                      : 0;
    return r;
}

void log_minute_report(const StatSnapshot &minute, const MinuteRates &rates) {
    my_xlog(kReportClass, "statistics(): clients      : %d\n", minute.clients);
    my_xlog(kReportClass, "statistics(): http_requests: %d\n", minute.requests);
    my_xlog(kReportClass, "statistics(): icp_requests : %d\n", minute.icp_requests);
    my_xlog(kReportClass, "statistics(): req_rate     : %d/s\n", rates.req_rate);
    my_xlog(kReportClass, "statistics(): hits_rate    : %d%%\n", rates.hits_rate);
}

std::string statistics_file_text(const StatSnapshot &minute, const MinuteRates &rates,
                                 time_t uptime) {
    std::string text;
    appendf(text, "clients      : %d\n", minute.clients);
    appendf(text, "uptime       : %ld sec.\n", static_cast<long>(uptime));
    appendf(text, "http_requests: %d\n", minute.requests);
    appendf(text, "http_hits    : %d\n", minute.hits);
    appendf(text, "icp_requests : %d\n", minute.icp_requests);
    appendf(text, "req_rate     : %d/s\n", rates.req_rate);
    appendf(text, "hits_rate    : %d%%\n", rates.hits_rate);
    // Signed: -1 stands for "no storage space at all" and must not turn
    // into a huge unsigned percentage.
    appendf(text, "free_space   : %d%%\n", minute.free_space);
    return text;
}

int write_statistics_file(const char *path, const std::string &text) {
    if (!path || !*path) return -1;
    // Mode 0600 applies only when the file is created; an existing one keeps its permissions.
    // Truncation removes the tail of a longer earlier report.
    Fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        char err[128];
        my_xlog(kReportClass, "statistics(): open failed: %s\n",
                STRERROR_R(errno, err, sizeof err));
        return -1;
    }
    size_t done = 0;
    // A write may take only part of the text: after 150 of 200 bytes the next call starts at
    // offset 150 with 50 left. A result of 0 ends the loop as a failure, so it cannot spin without
    // progress.
    while (done < text.size()) {
        const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            char err[128];
            my_xlog(kReportClass, "statistics(): write failed: %s\n",
                    STRERROR_R(errno, err, sizeof err));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace quib
