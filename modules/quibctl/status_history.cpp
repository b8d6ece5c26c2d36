/*
 * Gathers the status page's figures and keeps them in a ring of one sample per minute. A caller
 * asks wants, takes a sample if told yes, and hands it to offer; last_hour copies the samples out
 * for drawing.
 */
#include "status_history.h"

#include <cstring>

#include "locks.h"
#include "quib/quib.h"

namespace qbctl {

bool tag_is_from_cache(const char *tag) { return tag && std::strstr(tag, "HIT") != nullptr; }

StatusSample take_status_sample(time_t now) {
    StatusSample s;
    s.at = now;
    s.requests = __atomic_load_n(&quib_stat.requests, __ATOMIC_RELAXED);
    s.hits = __atomic_load_n(&quib_stat.hits, __ATOMIC_RELAXED);
    quib_tag_count counts[32];
    const int n = quib_access_counts(counts, 32);
    for (int i = 0; i < n; ++i) {
        const auto bytes = static_cast<long long>(counts[i].sent_bytes);
        (tag_is_from_cache(counts[i].tag) ? s.cache_bytes : s.origin_bytes) += bytes;
    }
    for (url_row &row : url_table) {
        MutexLock g(row.size_lock);
        if (row.size > 0) s.memory_bytes += row.size;
    }
    s.clients = __atomic_load_n(&clients_number, __ATOMIC_RELAXED);
    return s;
}

bool StatusHistory::wants(time_t now) const {
    MutexLock g(lock_);
    // The newest sample sits one slot before next_; adding kSlots keeps the index from going
    // negative. Whole minutes are compared, so seconds 59 and 60 already differ.
    return count_ == 0 || now / kIntervalSeconds > ring_[(next_ + kSlots - 1) % kSlots].at / kIntervalSeconds;
}

void StatusHistory::offer(const StatusSample &s) {
    MutexLock g(lock_);
    if (count_ > 0) {
        const StatusSample &last = ring_[(next_ + kSlots - 1) % kSlots];
        // Repeats the test of wants, since another thread may have stored a sample in between.
        if (s.at / kIntervalSeconds <= last.at / kIntervalSeconds) return;
    }
    ring_[next_] = s;
    next_ = (next_ + 1) % kSlots;
    if (count_ < kSlots) ++count_;
}

std::vector<StatusSample> StatusHistory::last_hour(time_t now) const {
    std::vector<StatusSample> out;
    MutexLock g(lock_);
    out.reserve(static_cast<size_t>(count_));
    for (int i = 0; i < count_; ++i) {
        // Starts at the oldest sample: slot 0 while the ring fills, next_ itself once it is full.
        const StatusSample &s = ring_[(next_ + kSlots - count_ + i) % kSlots];
        if (s.at + 3600 >= now && s.at <= now) out.push_back(s);
    }
    return out;
}

StatusHistory &status_history() {
    // Never destroyed: the statistics thread may tick while the process exits.
    static StatusHistory *h = new StatusHistory;
    return *h;
}

}  // namespace qbctl
