#include "actions.h"

#include <poll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

#include "locks.h"
#include "quib/quib.h"
#include "verbosity.h"

namespace qbctl {

namespace {

using Clock = std::chrono::steady_clock;

// Counts finished configuration readings.  Allocated once and never
// destroyed: a connection thread may still wait on it while the process
// exits.
struct ReadingCount {
    std::mutex              lock;
    std::condition_variable changed;
    unsigned long           readings = 0;
};
ReadingCount &reading_count() {
    static ReadingCount *count = new ReadingCount;
    return *count;
}

pthread_mutex_t flush_lock = PTHREAD_MUTEX_INITIALIZER;

void raise(int &flag) {
    std::atomic_ref<int>(flag).store(1, std::memory_order_release);
    wake_main_loop();
}

bool is_set(int &flag) { return std::atomic_ref<int>(flag).load(std::memory_order_acquire) != 0; }

}  // namespace

void note_configuration_read() {
    ReadingCount &c = reading_count();
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.readings++;
    }
    c.changed.notify_all();
}

std::string reconfigure_and_wait(bool graceful) {
    ReadingCount &c = reading_count();
    std::unique_lock<std::mutex> g(c.lock);
    const unsigned long before = c.readings;
    const unsigned long refused_before = config_refusals(nullptr, 0);
    std::atomic_ref<int>(skip_check).store(graceful ? 1 : 0, std::memory_order_relaxed);
    raise(huped);
    // A file the reader refuses leaves the running configuration without a
    // new reading; the core counts the refusal, looked at between waits.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReconfigureWaitMs);
    while (c.readings == before && Clock::now() < deadline) {
        if (config_refusals(nullptr, 0) != refused_before) {
            std::string complaint(4096, '\0');
            config_refusals(complaint.data(), complaint.size());
            complaint.resize(std::strlen(complaint.c_str()));
            if (complaint.empty()) complaint = "the configuration file was refused\n";
            return "Configuration refused, the one in force stays:\n" + complaint;
        }
        c.changed.wait_for(g, std::chrono::milliseconds(20));
    }
    return "";
}

void rotate_and_wait() {
    raise(logrotate);
    // The main loop clears the flag once both logs are rotated and the
    // logging modules reopened; nothing else tells of it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRotateWaitMs);
    while (is_set(logrotate) && Clock::now() < deadline) {
        timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void shutdown_and_wait(int so) {
    raise(killed);
    // The process exits from the main loop; until then hold the connection
    // so the client returns only when the server is gone.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        pollfd p{so, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
        if (r > 0 && (p.revents & POLLIN)) {
            char sink[64];
            if (recv(so, sink, sizeof sink, 0) <= 0) return;  // the peer went away
        }
    }
}

void flush_memory() {
    MutexLock g(flush_lock);
    std::atomic_ref<int64_t> mark(lo_mark_val);
    const int64_t configured = mark.exchange(0);
    flush_mem_cache();
    // A reconfiguration during the pass sets its own mark; keep that one.
    int64_t lowered = 0;
    mark.compare_exchange_strong(lowered, configured);
}

uint32_t change_verbosity(std::string_view letters) {
    std::atomic_ref<uint32_t> level(verbosity_level);
    uint32_t now = apply_verbosity_letters(level.load(), letters);
    level.store(now);
    return now;
}

}  // namespace qbctl
