#include "util/lock_rank.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#ifdef QUIB_LOCK_RANKS
#include <cstddef>
#include <functional>
#include <mutex>
#endif

namespace quib {

namespace {

constexpr const char *rank_names[] = {
    "unranked",
    "config",
    "storage_check",
    "storage_index",
    "storage",
    "storage_writers",
    "flush",
    "url_row",
    "obj",
    "obj_decision",
    "obj_child",
    "obj_state",
    "url_row_size",
    "rq_row",
    "pins",
    "group",
    "group_table",
    "mod_list",
    "shared_list",
    "client_row",
    "client_entry",
    "dns_cache",
    "aaaa_cache",
    "dns_policy",
    "dns_lookup",
    "bind_resolve",
    "request_rate",
    "icp_query",
    "icp_address",
    "icp_reqnum",
    "upstream_pool",
    "idle_slots",
    "send_writer",
    "pass_marks",
    "tls_forget",
    "intercepted",
    "tls_server",
    "tls_mint",
    "tls_client",
    "tls_client_ctx",
    "workq",
    "rotator",
    "reclaim_wake",
    "cleaner_wake",
    "config_in_force",
    "config_refusals",
    "stat",
    "clients",
    "hash",
    "hash_row",
    "list",
    "log_file",
    "dataq",
};
static_assert(std::size(rank_names) == static_cast<size_t>(LockRank::count_));

}  // namespace

const char *lock_rank_name(LockRank rank) {
    const auto i = static_cast<size_t>(rank);
    return i < std::size(rank_names) ? rank_names[i] : "?";
}

#ifdef QUIB_LOCK_RANKS

namespace {

// Lock address -> rank: open addressing in fixed shards of static memory,
// so the table needs no allocation (it outlives every heap object and a
// library unloaded by a test leaves nothing behind) and threads naming
// different locks seldom meet on one shard lock.  A full shard leaves a
// lock unranked.
struct Slot {
    const void *lock;
    LockRank rank;
};
constexpr size_t shard_count = 64;
constexpr size_t shard_slots = 8192;  // a power of two

struct Shard {
    std::mutex lock;
    size_t used = 0;
    Slot slots[shard_slots];
};
Shard shards[shard_count];

size_t spread(const void *lock) { return std::hash<const void *>{}(lock) >> 4; }
Shard &shard_of(const void *lock) { return shards[spread(lock) % shard_count]; }
size_t home_of(const void *lock) { return (spread(lock) / shard_count) & (shard_slots - 1); }

// The slot holding `lock`, or the empty one where it would go.
size_t find_slot(const Shard &s, const void *lock) {
    size_t i = home_of(lock);
    while (s.slots[i].lock && s.slots[i].lock != lock) i = (i + 1) & (shard_slots - 1);
    return i;
}

LockRank named_rank(const void *lock) {
    Shard &s = shard_of(lock);
    std::lock_guard<std::mutex> g(s.lock);
    const Slot &slot = s.slots[find_slot(s, lock)];
    return slot.lock ? slot.rank : LockRank::unranked;
}

struct Held {
    const void *lock;
    LockRank rank;
    bool shared;
};

// The ranked locks this thread holds, in the order taken.  Locks taken
// beyond this depth are not tracked (no path nests near it).
constexpr int most_held = 32;
thread_local Held held[most_held];
thread_local int depth = 0;

[[noreturn]] void broken(LockRank taking, LockRank holding, const char *what) {
    std::fprintf(stderr, "lock order: taking %s (rank %d) while holding %s (rank %d)%s\n",
                 lock_rank_name(taking), static_cast<int>(taking), lock_rank_name(holding),
                 static_cast<int>(holding), what);
    std::abort();
}

}  // namespace

void name_lock(const void *lock, LockRank rank) {
    Shard &s = shard_of(lock);
    std::lock_guard<std::mutex> g(s.lock);
    Slot &slot = s.slots[find_slot(s, lock)];
    if (!slot.lock) {
        if (s.used + 1 >= shard_slots) return;
        ++s.used;
    }
    slot = Slot{lock, rank};
}

void forget_lock(const void *lock) {
    Shard &s = shard_of(lock);
    std::lock_guard<std::mutex> g(s.lock);
    size_t hole = find_slot(s, lock);
    if (!s.slots[hole].lock) return;
    s.slots[hole] = Slot{};
    --s.used;
    // Moves back the entries after the hole that could not sit at their
    // home while it was taken, so every lookup still finds its entry.
    for (size_t i = (hole + 1) & (shard_slots - 1); s.slots[i].lock; i = (i + 1) & (shard_slots - 1)) {
        const size_t home = home_of(s.slots[i].lock);
        const bool stays = hole < i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (stays) continue;
        s.slots[hole] = s.slots[i];
        s.slots[i] = Slot{};
        hole = i;
    }
}

void rank_taking(const void *lock, LockRank rank, bool shared, bool blocking) {
    if (rank == LockRank::unranked) rank = named_rank(lock);
    if (rank == LockRank::unranked) return;
    if (blocking) {
        // config_lock prefers readers: a thread that reads it already gets
        // a second read lock at once, whatever it holds besides.
        bool reread = false;
        for (int i = 0; i < depth; ++i)
            reread = reread || (held[i].lock == lock && shared && held[i].shared && rank == LockRank::config);
        for (int i = 0; i < depth && !reread; ++i) {
            const Held &h = held[i];
            if (h.lock == lock) broken(rank, h.rank, " again: the same lock");
            if (h.rank >= rank) broken(rank, h.rank, "");
        }
    }
    if (depth < most_held) held[depth++] = Held{lock, rank, shared};
}

void rank_released(const void *lock) {
    for (int i = depth - 1; i >= 0; --i) {
        if (held[i].lock != lock) continue;
        for (int j = i; j + 1 < depth; ++j) held[j] = held[j + 1];
        --depth;
        return;
    }
}

#endif

}  // namespace quib
