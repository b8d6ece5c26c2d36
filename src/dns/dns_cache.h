// The process-wide cache of resolved names: 512 rows under one mutex, each
// a list of entries oldest first.  Entries live 1800 seconds whatever the
// records' time-to-live said.
#pragma once

#include <cstdint>
#include <ctime>

extern "C" {

// One cached address.
struct dns_item {
    time_t   time;      // when it was stored
    uint8_t  valid;     // 1 while it may be handed out
    uint32_t address;   // network order
};

struct dns_cache_entry {
    dns_cache_entry *next;
    time_t           created;   // global_sec_timer at insertion
    uint32_t         weight;    // sum of c*c over the name's bytes, compared first
    char            *name;      // lower-case, owned by the entry (xmalloc'ed)
    int16_t          count;     // number of items
    int16_t          current;   // index of the next item to hand out
    int16_t          usable;
    dns_item        *items;     // count items (xmalloc'ed)
};

// With count 0: the next address of name (round-robin over its items), or 0
// when it is not cached.  With items: when name is cached, its next address
// (name and items stay with the caller); otherwise an entry takes name and
// items over and 0 is returned, or 1 when no entry could be allocated.
uint32_t lookup_dns_cache(char *name, dns_item *items, int count);

}  // extern "C"

namespace quib::dns {

constexpr int kCacheRows = 512;
constexpr time_t kCacheLifetime = 1800;

// Row and weight of a name as the cache computes them.
unsigned cache_row(const char *name);
uint32_t name_weight(const char *name);

// Frees every entry created at least kCacheLifetime seconds before now and
// returns the number of rows still holding entries.
int expire_dns_cache(time_t now);

}  // namespace quib::dns

extern "C" {
// The garbage collector's periodic pass: expiry at global_sec_timer, with its
// report line in the debug log.
void dns_cache_expire(void);
}
