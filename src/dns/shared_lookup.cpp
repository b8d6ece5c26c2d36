/*
 * Lets concurrent callers for one key share a single run of their lookup callback. The first
 * caller enters a flight in a process-wide table and runs the callback with the table's lock
 * released; callers that come meanwhile wait on that flight until it lands or their own deadline
 * passes. Taking the flight out and noting a failure happen under one hold of the lock, so a new
 * caller finds either the flight or its outcome.
 */
#include "dns/shared_lookup.h"
#include "util/raii.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quib::dns {

namespace {

using Clock = std::chrono::steady_clock;

struct Flight {
    bool done = false;
    LookupResult result;
};

// Failures kept beyond this many are dropped oldest-first in spirit: the
// table is simply cleared, which costs one more lookup per name.
constexpr size_t kMostFailures = 65536;

struct Table {
    quib::Mutex lock{quib::LockRank::dns_lookup};
    std::condition_variable_any landed;
    std::unordered_map<std::string, std::shared_ptr<Flight>> in_flight;
    std::unordered_map<std::string, Clock::time_point> failed_until;
    std::atomic<unsigned long> started{0};  // lookups made, for the statistics
};

Table &table() {
    static Table *t = new Table;  // never destroyed: lookups may run at exit
    return *t;
}

}  // namespace

LookupResult shared_lookup(const std::string &key, int negative_ttl, Clock::time_point until,
                           const std::function<LookupResult()> &lookup) {
    Table &t = table();
    std::shared_ptr<Flight> flight;
    {
        std::unique_lock<quib::Mutex> g(t.lock);
        const auto now = Clock::now();
        if (auto f = t.failed_until.find(key); f != t.failed_until.end()) {
            if (f->second > now) return {};
            t.failed_until.erase(f);
        }
        if (auto f = t.in_flight.find(key); f != t.in_flight.end()) {
            // This copy keeps the flight alive after its owner erases it from the map. A waiter
            // whose time runs out gets an empty result, and the lookup itself goes on.
            std::shared_ptr<Flight> theirs = f->second;
            t.landed.wait_until(g, until, [&] { return theirs->done; });
            return theirs->done ? theirs->result : LookupResult{};
        }
        flight = std::make_shared<Flight>();
        t.in_flight.emplace(key, flight);
    }
    t.started.fetch_add(1, std::memory_order_relaxed);
    LookupResult result;
    try {
        result = lookup();
    } catch (...) {
        // An exception counts as a failure. If it got out here, the flight would stay in the map
        // and later callers would wait in vain.
        result = {};
    }
    {
        quib::MutexGuard g(t.lock);
        flight->done = true;
        flight->result = result;
        t.in_flight.erase(key);
        if (!result.found && negative_ttl > 0) {
            if (t.failed_until.size() >= kMostFailures) t.failed_until.clear();
            t.failed_until[key] = Clock::now() + std::chrono::seconds(negative_ttl);
        }
    }
    t.landed.notify_all();
    return result;
}

void forget_failed_lookups() {
    Table &t = table();
    quib::MutexGuard g(t.lock);
    t.failed_until.clear();
}

unsigned long lookups_started() { return table().started.load(std::memory_order_relaxed); }

}  // namespace quib::dns
