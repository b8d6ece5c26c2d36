#include "cache/pass_marks.h"

#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <unordered_map>

#include "util/clock.h"
#include "util/raii.h"

namespace quib::engine {

namespace {

// A mark is looked up only on a miss, while a fetch of the URL is under
// way; shards keep such lookups of different URLs apart.
constexpr size_t kShards = 64;
// A shard that reaches this many marks drops the ones that ran out, and
// every one if that is not enough: a lost mark costs one wait, nothing more.
constexpr size_t kShardLimit = 512;

struct shard {
    quib::Mutex lock{quib::LockRank::pass_marks};
    std::unordered_map<std::string, time_t> until GUARDED_BY(lock);
};

struct Marks {
    std::array<shard, kShards> shards;
    std::atomic<long> held{0};  // over all shards: a miss with none looks at no shard
};
Marks marks;

shard &shard_of(const std::string &key) { return marks.shards[std::hash<std::string>{}(key) % kShards]; }

void lower_into(std::string &out, const char *s) {
    for (; s && *s; ++s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*s))));
}

void prune(shard &s, time_t now) REQUIRES(s.lock) {
    for (auto it = s.until.begin(); it != s.until.end();) {
        if (it->second <= now) {
            it = s.until.erase(it);
            marks.held.fetch_sub(1, std::memory_order_relaxed);
        } else {
            ++it;
        }
    }
    if (s.until.size() >= kShardLimit) {
        marks.held.fetch_sub(static_cast<long>(s.until.size()), std::memory_order_relaxed);
        s.until.clear();
    }
}

}  // namespace

std::string pass_key(const url &u) {
    std::string key;
    lower_into(key, u.proto);
    key += "://";
    lower_into(key, u.host);
    key += ':';
    key += std::to_string(u.port);
    if (u.path) key += u.path;
    return key;
}

void mark_pass(const url &u, int seconds) {
    if (seconds > 0) mark_pass_key(pass_key(u), seconds);
}

void mark_pass_key(const std::string &key, int seconds) {
    if (seconds <= 0) return;
    const time_t now = clock_now();
    shard &s = shard_of(key);
    quib::MutexGuard g(s.lock);
    if (s.until.size() >= kShardLimit) prune(s, now);
    auto [it, added] = s.until.try_emplace(key, now + seconds);
    if (added)
        marks.held.fetch_add(1, std::memory_order_relaxed);
    else
        it->second = now + seconds;
}

bool pass_marked(const url &u) {
    if (marks.held.load(std::memory_order_relaxed) <= 0) return false;
    const std::string key = pass_key(u);
    shard &s = shard_of(key);
    quib::MutexGuard g(s.lock);
    auto it = s.until.find(key);
    if (it == s.until.end()) return false;
    if (it->second > clock_now()) return true;
    s.until.erase(it);
    marks.held.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void clear_pass_marks() {
    for (shard &s : marks.shards) {
        quib::MutexGuard g(s.lock);
        marks.held.fetch_sub(static_cast<long>(s.until.size()), std::memory_order_relaxed);
        s.until.clear();
    }
}

}  // namespace quib::engine
