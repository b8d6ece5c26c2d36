// The DNS cache: fixed rows of entry lists, one mutex for all of them.  The
// rows keep the entries in the order they came (expiry takes the oldest
// from each row's head); an index by name finds an entry without a walk of
// its row, however many names the cache holds.
#include "dns/dns_cache.h"

#include <pthread.h>

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "quib/log.h"
#include "quib/util.h"
#include "util/raii.h"
#include "util/clock.h"

namespace quib::dns {
namespace {

// Both pointers are null in an empty row. New entries go in at last, which keeps the oldest at
// first.
struct Row {
    dns_cache_entry *first = nullptr;
    dns_cache_entry *last = nullptr;
};

struct Cache {
    Mutex lock{LockRank::dns_cache};
    Row rows[kCacheRows];  // under lock
    // Every entry by its name (the key views the entry's own copy); under
    // lock like the rows.
    std::unordered_map<std::string_view, dns_cache_entry *> by_name;
};

// Lives as long as the process: resolving threads may still use it at exit.
Cache &the_cache() {
    static auto *cache = new Cache;
    return *cache;
}

// The caller holds the cache's lock.
void free_entry(Cache &c, dns_cache_entry *e) {
    c.by_name.erase(std::string_view(e->name));
    xfree(e->name);
    xfree(e->items);
    xfree(e);
}

// Hands out the next valid item from current on, wrapping; 0 when none is.
uint32_t next_address(dns_cache_entry *e) {
    // At most count tries, so an entry without a valid item ends the loop. With count 3 and
    // current 2, item 2 is handed out and the next call wraps to item 0.
    for (int tried = 0; tried < e->count; ++tried) {
        if (e->current >= e->count) e->current = 0;
        dns_item &item = e->items[e->current++];
        if (item.valid) return item.address;
    }
    return 0;
}

}  // namespace

unsigned cache_row(const char *name) {
    uint32_t i = 0;
    // Doubling makes the order of bytes matter: "ab" gives 2*9409+9604 = 28422, row 262, while
    // "ba" gives row 457. Overflow wraps, being unsigned.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        i = 2 * i + static_cast<uint32_t>(*p) * *p;
    return i % kCacheRows;
}

uint32_t name_weight(const char *name) {
    // Byte order does not count here: "ab" and "ba" both weigh 19013.
    uint32_t w = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        w += static_cast<uint32_t>(*p) * *p;
    return w;
}

int expire_dns_cache(time_t now) {
    Cache &c = the_cache();
    MutexGuard guard(c.lock);
    int busy_rows = 0;
    for (Row &row : c.rows) {
        while (row.first && row.first->created + kCacheLifetime <= now) {
            dns_cache_entry *old = row.first;
            row.first = old->next;
            if (!row.first) row.last = nullptr;
            free_entry(c, old);
        }
        if (row.first) ++busy_rows;
    }
    return busy_rows;
}

}  // namespace quib::dns

using namespace quib::dns;

extern "C" uint32_t lookup_dns_cache(char *name, dns_item *items, int count) {
    if (!name) return 0;
    unsigned r = cache_row(name);
    uint32_t weight = name_weight(name);
    Cache &c = the_cache();
    quib::MutexGuard guard(c.lock);
    Row &row = c.rows[r];
    auto &index = c.by_name;
    if (auto found = index.find(std::string_view(name)); found != index.end()) {
        my_xlog(LOG_DBG | LOG_DNS, "lookup_dns_cache(): It's here\n");
        uint32_t addr = next_address(found->second);
        // With items to insert, non-zero tells the caller they were not
        // taken, even when the entry has no address left to give.
        return addr || count <= 0 ? addr : 1;
    }
    if (count <= 0 || !items) return 0;
    if (count > INT16_MAX) return 1;
    auto *e = static_cast<dns_cache_entry *>(xmalloc(sizeof(dns_cache_entry), "lookup_dns_cache(): entry"));
    if (!e) return 1;
    e->next = nullptr;
    e->created = quib::clock_now();
    e->weight = weight;
    e->name = name;
    e->count = e->usable = static_cast<int16_t>(count);
    e->current = 0;
    e->items = items;
    try {
        index.emplace(std::string_view(e->name), e);
    } catch (const std::bad_alloc &) {
        xfree(e);
        return 1;
    }
    if (row.last) row.last->next = e; else row.first = e;
    row.last = e;
    return 0;
}

extern "C" void dns_cache_expire(void) {
    int busy = expire_dns_cache(quib::clock_now());
    my_xlog(LOG_DBG | LOG_DNS, "garbage_collector(): %d dns hash entries.\n", busy);
}
