// The group record has no request counter of its own; the counts live here,
// keyed by group, one slot per group for the current second.
#include "http/request_rate.h"

#include <unordered_map>

#include "util/raii.h"

namespace {

struct Slot {
    time_t second = 0;
    int    count = 0;
};

struct Rates {
    quib::Mutex lock{quib::LockRank::request_rate};
    std::unordered_map<const group *, Slot> slots;  // under lock
};

Rates &rates() {
    static auto *r = new Rates;  // never freed: sessions may count at exit
    return *r;
}

// Groups are rebuilt on every reconfiguration; stale slots are dropped
// once the table holds more entries than any configuration plausibly has.
constexpr size_t kPruneAbove = 256;

}  // namespace

namespace quib {

int count_group_request(const group *g, time_t now) {
    Rates &r = rates();
    MutexGuard guard(r.lock);
    std::unordered_map<const group *, Slot> &slots = r.slots;
    if (slots.size() > kPruneAbove) {
        for (auto it = slots.begin(); it != slots.end();)
            it = it->second.second != now ? slots.erase(it) : std::next(it);
    }
    Slot &s = slots[g];
    if (s.second != now) s = Slot{now, 0};
    return ++s.count;
}

}  // namespace quib
