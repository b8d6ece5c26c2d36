// The table of per-client-address records: 256 rows, each a list under its
// own mutex.  Lock order: a row, then a record of that row.
#include "log/client_address.h"

#include <netinet/in.h>

#include <cstring>

#include "util/clock.h"
#include "quib/util.h"
#include "util/raii.h"
#include "util/hot_mutex.h"

namespace {

struct ip_row {
    pthread_mutex_t lock = QUIB_HOT_MUTEX_INITIALIZER;
    ip_hash_entry  *head = nullptr;
};
ip_row ip_table[IP_HASH_SIZE];
// The rows' rank, given as the library loads.
const struct RowsNamed {
    RowsNamed() {
        for (ip_row &row : ip_table) quib::name_lock(&row.lock, quib::LockRank::client_row);
    }
} rows_named;

ip_row &row_of(uint32_t address) { return ip_table[quib::ip_row_index(address)]; }

void unlink(ip_row &row, ip_hash_entry *e) {
    if (e->prev) e->prev->next = e->next;
    else row.head = e->next;
    if (e->next) e->next->prev = e->prev;
    e->prev = e->next = nullptr;
}

// The table's key of a client: IPv4 address, or IPv6 address and a fold of
// it for the row.
struct client_key {
    uint32_t address = 0;
    uint8_t address6[16] = {};
};

client_key key_of(const request &rq) {
    client_key k;
    if (rq.client_sa6.sin6_family != AF_INET6) {
        k.address = rq.client_sa.sin_addr.s_addr;
        return k;
    }
    std::memcpy(k.address6, &rq.client_sa6.sin6_addr, 16);
    for (int i = 0; i < 16; i += 4) {
        uint32_t part;
        std::memcpy(&part, k.address6 + i, 4);
        k.address ^= part;
    }
    return k;
}

bool same_client(const ip_hash_entry &e, const client_key &k) {
    return e.address == k.address && std::memcmp(e.address6, k.address6, 16) == 0;
}

ip_hash_entry *new_record(const client_key &key, time_t now) {
    auto *e = static_cast<ip_hash_entry *>(xmalloc(sizeof(ip_hash_entry), "attach_ip(): 1"));
    if (!e) return nullptr;
    *e = ip_hash_entry{};
    quib::init_hot_mutex(&e->lock);
    quib::name_lock(&e->lock, quib::LockRank::client_entry);
    e->address = key.address;
    std::memcpy(e->address6, key.address6, 16);
    e->connections = 1;
    e->last_use = now;
    return e;
}

}  // namespace

extern "C" void init_client_address_table(void) {}

extern "C" void attach_ip(request *rq) {
    if (!rq) return;
    const client_key key = key_of(*rq);
    const time_t now = quib::clock_now();
    ip_row &row = row_of(key.address);
    quib::MutexGuard g(row.lock);
    for (ip_hash_entry *e = row.head; e; e = e->next) {
        if (!same_client(*e, key)) continue;
        quib::MutexGuard eg(e->lock);
        e->connections++;
        e->last_use = now;
        rq->ip_entry = e;
        return;
    }
    ip_hash_entry *e = new_record(key, now);
    if (!e) return;   // the request simply goes without a record
    e->next = row.head;
    if (row.head) row.head->prev = e;
    row.head = e;
    rq->ip_entry = e;
}

extern "C" void release_ip(request *rq) {
    if (!rq || !rq->ip_entry) return;
    ip_hash_entry *e = rq->ip_entry;
    // The row lock keeps the statistics thread's sweep away while the count
    // may fall to 0.
    quib::MutexGuard rg(row_of(e->address).lock);
    quib::MutexGuard g(e->lock);
    if (e->connections > 0) e->connections--;
}

namespace quib {

int ip_connections(const request *rq) {
    if (!rq || !rq->ip_entry) return 0;
    MutexGuard g(rq->ip_entry->lock);
    return rq->ip_entry->connections;
}

void count_ip_bytes(request *rq, int bytes, time_t now) {
    if (!rq || !rq->ip_entry || bytes <= 0) return;
    // The request's own connection keeps the record alive: no row lock.
    ip_hash_entry *e = rq->ip_entry;
    MutexGuard g(e->lock);
    e->bytes_now = bytes > INT32_MAX - e->bytes_now ? INT32_MAX : e->bytes_now + bytes;
    e->last_use = now;
}

int roll_client_addresses(time_t now) {
    int freed = 0;
    for (ip_row &row : ip_table) {
        MutexGuard rg(row.lock);
        for (ip_hash_entry *e = row.head, *next; e; e = next) {
            next = e->next;
            bool idle;
            {
                MutexGuard g(e->lock);
                e->bytes_prev2 = e->bytes_prev;
                e->bytes_prev = e->bytes_now;
                e->bytes_now = 0;
                idle = e->connections == 0 && now - e->last_use >= kIpIdleSeconds;
            }
            if (!idle) continue;
            // Nobody else can reach it: lookups need the row lock we hold and
            // a record without connections belongs to no request.
            unlink(row, e);
            pthread_mutex_destroy(&e->lock);
            quib::forget_lock(&e->lock);
            xfree(e);
            ++freed;
        }
    }
    return freed;
}

void for_each_client_address(const std::function<void(const ip_hash_entry &)> &f) {
    for (ip_row &row : ip_table) {
        MutexGuard rg(row.lock);
        for (ip_hash_entry *e = row.head; e; e = e->next) {
            MutexGuard g(e->lock);
            f(*e);
        }
    }
}

}  // namespace quib
