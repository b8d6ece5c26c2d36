#include "cache/upstream_pool.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "util/raii.h"
#include "util/record_check.h"

namespace quib::engine {

namespace {

struct key_hash {
    size_t operator()(const upstream_key &k) const {
        uint64_t h = (static_cast<uint64_t>(k.addr) << 16) ^ k.port ^ (static_cast<uint64_t>(k.from) << 40);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return static_cast<size_t>(h);
    }
};

// A kept connection; its word travels with its copies in the set.
struct idle_conn {
    static constexpr const char *kRecordName = "upstream pool entry";
    static constexpr uint32_t kRecordMagic = kUpstreamEntryMagic;
    int so;
    uint32_t word = kRecordMagic;  // beside so: the entry stays 16 bytes
    time_t since;
    const uint32_t *record_word() const { return &word; }
};

time_t monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// A kept connection that is readable has been closed by the origin or
// holds bytes nobody asked for: either way it cannot carry a request.
bool looks_open(int so) {
    pollfd p{so, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// Shards keep fetches to different origins off each other's lock.
constexpr size_t kShards = 16;

struct shard {
    quib::Mutex lock{quib::LockRank::upstream_pool};
    std::unordered_map<upstream_key, std::vector<idle_conn>, key_hash> sets GUARDED_BY(lock);
};

// Never destroyed: sessions may still return connections while the
// process runs its exit handlers.
std::array<shard, kShards> &shards() {
    static auto &all = *new std::array<shard, kShards>;
    return all;
}

shard &shard_of(const upstream_key &key) { return shards()[key_hash{}(key) % kShards]; }

}  // namespace

int take_upstream(const upstream_key &key) {
    shard &s = shard_of(key);
    const time_t now = monotonic_seconds();
    std::vector<int> stale;
    int found = -1;
    {
        MutexGuard g(s.lock);
        auto it = s.sets.find(key);
        if (it == s.sets.end()) return -1;
        auto &set = it->second;
        // The most recently used first: it is the likeliest to be open.
        while (!set.empty() && found < 0) {
            // Another session gave it back.
            QUIB_CHECK_RECORD(&set.back());
            const idle_conn c = set.back();
            set.pop_back();
            if (now - c.since <= kPoolIdleSeconds && looks_open(c.so)) found = c.so;
            else stale.push_back(c.so);
        }
    }
    for (int so : stale) close(so);
    return found;
}

void give_upstream(const upstream_key &key, int so) {
    if (so < 0) return;
    shard &s = shard_of(key);
    {
        MutexGuard g(s.lock);
        auto &set = s.sets[key];
        if (set.size() < static_cast<size_t>(kPoolPerKey)) {
            set.push_back({so, idle_conn::kRecordMagic, monotonic_seconds()});
            return;
        }
    }
    close(so);
}

void drain_upstream_pool() {
    for (shard &s : shards()) {
        MutexGuard g(s.lock);
        for (auto &entry : s.sets)
            for (const idle_conn &c : entry.second) {
                QUIB_CHECK_RECORD(&c);
                close(c.so);
            }
        s.sets.clear();
    }
}

}  // namespace quib::engine
