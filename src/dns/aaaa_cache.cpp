/*
 * Keeps one IPv6 address per name in a process-wide hash table, with each access under one mutex.
 * The caller passes in the time, and an expired entry goes when a lookup finds it, not in a
 * periodic pass.
 */
#include "dns/aaaa_cache.h"

#include <unordered_map>

#include "dns/dns_cache.h"
#include "util/raii.h"

namespace quib::dns {
namespace {

constexpr size_t kMaxEntries = 4096;

struct entry {
    in6_addr address;
    time_t stored;
};

struct Cache {
    quib::Mutex lock{quib::LockRank::aaaa_cache};
    std::unordered_map<std::string, entry> table;  // under lock
};

Cache &the_cache() {
    static auto *c = new Cache;  // lives as long as the process
    return *c;
}

}  // namespace

bool lookup_aaaa_cache(const std::string &name, time_t now, in6_addr *out) {
    Cache &c = the_cache();
    quib::MutexGuard g(c.lock);
    auto it = c.table.find(name);
    if (it == c.table.end()) return false;
    // An entry stored at 1000 is served up to 2799 and erased at 2800.
    if (now - it->second.stored >= kCacheLifetime) {
        c.table.erase(it);
        return false;
    }
    *out = it->second.address;
    return true;
}

void store_aaaa_cache(const std::string &name, time_t now, const in6_addr &address) {
    Cache &c = the_cache();
    quib::MutexGuard g(c.lock);
    // A full table is emptied even when name is already in it, leaving just the new entry.
    if (c.table.size() >= kMaxEntries) c.table.clear();
    c.table[name] = entry{address, now};
}

}  // namespace quib::dns
