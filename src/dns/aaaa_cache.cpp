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

quib::Mutex lock{quib::LockRank::aaaa_cache};
std::unordered_map<std::string, entry> &table() {
    static auto *t = new std::unordered_map<std::string, entry>;  // lives as long as the process
    return *t;
}

}  // namespace

bool lookup_aaaa_cache(const std::string &name, time_t now, in6_addr *out) {
    quib::MutexGuard g(lock);
    auto it = table().find(name);
    if (it == table().end()) return false;
    if (now - it->second.stored >= kCacheLifetime) {
        table().erase(it);
        return false;
    }
    *out = it->second.address;
    return true;
}

void store_aaaa_cache(const std::string &name, time_t now, const in6_addr &address) {
    quib::MutexGuard g(lock);
    if (table().size() >= kMaxEntries) table().clear();
    table()[name] = entry{address, now};
}

}  // namespace quib::dns
