// Per-group counters kept beside the group records, and the sweep of the
// groups' domain decision caches.
#include "acl/group_counters.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "config/acl_types.h"
#include "config/groups.h"
#include "quib/util.h"
#include "util/raii.h"

namespace {

// The map itself is guarded by its own lock (taken alone, never while a
// group mutex is held); the counters inside by their group's mutex.
struct Table {
    quib_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    std::unordered_map<const group *, std::unique_ptr<quib::GroupCounters>> by_group GUARDED_BY(lock);
    Table() { quib::name_lock(&lock, quib::LockRank::group_table); }
};

Table &table() {
    static auto *t = new Table;
    return *t;   // never freed: service threads use it until exit
}

quib::GroupCounters *find(const group *g) {
    Table &t = table();
    quib::ReadGuard r(t.lock);
    auto it = t.by_group.find(g);
    return it == t.by_group.end() ? nullptr : it->second.get();
}

quib::GroupCounters *find_or_make(const group *g) {
    if (quib::GroupCounters *c = find(g)) return c;
    Table &t = table();
    quib::WriteGuard w(t.lock);
    try {
        auto &slot = t.by_group[g];
        if (!slot) slot = std::make_unique<quib::GroupCounters>();
        return slot.get();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The counters are found by the group's address, which a group of the next
// reading may well get: they go whenever the configuration frees its groups.
[[maybe_unused]] const bool forget_on_groups_freed =
    (quib::acl::set_groups_freed_hook([] { quib::forget_groups_not_in(nullptr); }), true);

// Decision record written into the caches by the access decisions.
struct domain_decision {
    int    allowed;
    time_t when;
};

// hash_operate has no context argument; the sweep runs only in the
// statistics thread, one at a time.
thread_local time_t sweep_now;

int sweep_entry(hash_entry *e) {
    if (e->ref_count > 0) return 0;   // in use: its data must stay
    auto *d = static_cast<domain_decision *>(e->data);
    if (d && sweep_now - d->when < quib::kDecisionMaxAge) return 0;
    xfree(d);
    e->data = nullptr;
    e->flags |= HASH_ENTRY_DELETED;
    return 0;
}

}  // namespace

namespace quib {

int64_t add_group_request(group *g) {
    if (!g) return 0;
    GroupCounters *c = find_or_make(g);
    if (!c) return 0;
    MutexGuard lock(g->group_mutex);
    return ++c->requests_now;
}

void add_group_bytes(group *g, int bytes) {
    if (!g || bytes <= 0) return;
    GroupCounters *c = find_or_make(g);
    if (!c) return;
    MutexGuard lock(g->group_mutex);
    c->bytes_now += bytes;
}

GroupCounters group_counters(group *g) {
    if (!g) return {};
    GroupCounters *c = find(g);
    if (!c) return {};
    MutexGuard lock(g->group_mutex);
    return *c;
}

void roll_group_counters(group *g) {
    if (!g) return;
    GroupCounters *c = find(g);
    if (!c) return;
    MutexGuard lock(g->group_mutex);
    c->requests_total += c->requests_now;
    c->bytes_total += c->bytes_now;
    c->requests_prev2 = c->requests_prev;
    c->requests_prev = c->requests_now;
    c->requests_now = 0;
    c->bytes_prev2 = c->bytes_prev;
    c->bytes_prev = c->bytes_now;
    c->bytes_now = 0;
}

void forget_groups_not_in(const group *list) {
    Table &t = table();
    quib::WriteGuard w(t.lock);
    for (auto it = t.by_group.begin(); it != t.by_group.end();) {
        bool live = false;
        for (const group *g = list; g && !live; g = g->next) live = g == it->first;
        it = live ? std::next(it) : t.by_group.erase(it);
    }
}

int sweep_decision_cache(group *g, time_t now) {
    if (!g || !g->dstdomain_cache) return 0;
    sweep_now = now;
    return hash_operate(g->dstdomain_cache, sweep_entry);
}

void roll_groups(group *list, time_t now, int &countdown) {
    for (group *g = list; g; g = g->next) {
        roll_group_counters(g);
        if (!g->dstdomain_cache) continue;
        if (countdown > 0) {
            --countdown;
            continue;
        }
        if (sweep_decision_cache(g, now) == EBUSY) countdown = kSweepCountdown;
    }
}

}  // namespace quib
