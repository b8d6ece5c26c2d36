// The statistics thread.
#include "log/statistics.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "config/settings.h"
#include "util/clock.h"
#include "log/client_address.h"
#include "acl/group_counters.h"
#include "log/log_deps.h"
#include "quib/log.h"
#include "util/raii.h"
#include "config/current.h"

namespace quib {

namespace {

// Runs a once-a-second loop on the thread that enters statistics_thread, which stays in
// StatisticsThread::run(). A round syncs the clock and runs the module ticks, closes the minute
// once enough rounds are counted, then refreshes neighbours, groups and client addresses under
// config_lock. The period is chosen on first use and kept in one atomic, where 0 sends the reader
// to the environment.
std::atomic<int> period_seconds{0};   // 0: not chosen yet

int period_from_environment() {
    const char *text = getenv("QUIB_TEST_STATISTICS_PERIOD");
    if (!text || !*text) return kDefaultStatisticsPeriod;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    // The whole text must be a number in range: "5" gives 5, while "5s", "0" and "61" give 60.
    // Overflow shows only in errno, hence the reset before strtol.
    if (errno || *end || v < 1 || v > kDefaultStatisticsPeriod) return kDefaultStatisticsPeriod;
    return static_cast<int>(v);
}

// Next tick one second after the previous one on the monotonic clock, so
// the work of a round does not stretch the period; after a stall (the
// process was stopped) the ticks start afresh from now.
void sleep_until_next_tick(timespec &tick) {
    tick.tv_sec += 1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // With a tick due at second 101, waking at 102 keeps the schedule and the sleep returns at
    // once; waking at 103 counts as a stall and moves the tick to 104.
    if (now.tv_sec > tick.tv_sec + 1) {
        tick = now;
        tick.tv_sec += 1;
    }
    // The deadline is absolute, so resuming after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr) == EINTR) {
    }
}

class StatisticsThread {
public:
    void run() {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "Statistics started.\n");
        const time_t now = clock_sync();
        {
            MutexGuard g(quib_stat.lock);
            quib_stat.minute_start = now;
            quib_stat.last_minute_start = now;
        }
        // Plug-ins (the control listener's report) read it from their threads.
        std::atomic_ref<time_t>(start_time).store(now, std::memory_order_relaxed);
        timespec tick{};
        clock_gettime(CLOCK_MONOTONIC, &tick);
        for (;;) {
            // A throw costs only the rest of its round; the loop goes on with the next tick.
            try {
                round();
            } catch (const std::exception &e) {
                my_xlog(LOG_SEVERE, "statistics(): %s\n", e.what());
            } catch (...) {
                my_xlog(LOG_SEVERE, "statistics(): unknown failure\n");
            }
            sleep_until_next_tick(tick);
        }
    }

private:
    void round() {
        const time_t now = clock_sync();
        call_mod_tick_chain();

        bool minute_closed = false;
        StatSnapshot minute;
        MinuteRates rates{};
        if (++iterations_ >= statistics_period()) {
            minute = close_statistics_minute(quib_stat, now);
            rates = minute_rates(minute, statistics_period());
            log_minute_report(minute, rates);
            iterations_ = 0;
            minute_closed = true;
        }

        ConfigPin round;
        const Configuration &c = cfg();
        // Held to the end of the round, so the statistics file is also written under it; the
        // minute was closed and logged before.
        ReadGuard config(config_lock);
        update_peer_states(peers);
        forget_groups_not_in(c.groups);
        roll_groups(c.groups, now, sweep_countdown_);
        roll_client_addresses(now);
        if (minute_closed && c.statistics[0])
            write_statistics_file(c.statistics, statistics_file_text(minute, rates, now - start_time));
    }

    int iterations_ = 0;
    int sweep_countdown_ = kSweepCountdown;
};

}  // namespace

void set_statistics_period(int seconds) {
    period_seconds.store(seconds > 0 ? seconds : kDefaultStatisticsPeriod);
}

int statistics_period() {
    int p = period_seconds.load();
    if (p > 0) return p;
    int expected = 0;
    // Stores only over 0, so a period set meanwhile by set_statistics_period wins over the
    // environment.
    period_seconds.compare_exchange_strong(expected, period_from_environment());
    return period_seconds.load();
}

}  // namespace quib

extern "C" void *statistics_thread(void *arg) {
    if (arg) return nullptr;
    try {
        quib::StatisticsThread().run();
    } catch (...) {
        my_xlog(LOG_SEVERE, "statistics(): thread ended by a failure\n");
    }
    return nullptr;
}
