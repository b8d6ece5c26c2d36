// The table of per-client-address records.
#include "http/client_address.h"

#include "quib/log.h"
#include "quib/util.h"
#include "util/raii.h"

namespace {

// A record with no connection left for this long is dropped by the next
// attach that walks its row, so the table does not grow with every address
// that ever connected.
constexpr time_t kIdleSeconds = 10;

struct ip_row {
    pthread_mutex_t lock;
    ip_hash_entry  *head;
};
ip_row ip_table[IP_HASH_SIZE];

struct TableInit {
    TableInit() {
        for (ip_row &r : ip_table) {
            pthread_mutex_init(&r.lock, nullptr);
            r.head = nullptr;
        }
    }
};
const TableInit table_init;

ip_row &row_of(uint32_t address) {
    return ip_table[((address >> 16) ^ address) % 255];
}

void unlink(ip_row &row, ip_hash_entry *e) {
    if (e->prev) e->prev->next = e->next;
    else row.head = e->next;
    if (e->next) e->next->prev = e->prev;
}

// Drops idle records of the row; the row lock is held.
void drop_idle(ip_row &row, time_t now) {
    for (ip_hash_entry *e = row.head; e;) {
        ip_hash_entry *next = e->next;
        bool idle;
        {
            quib::MutexGuard g(e->lock);
            idle = e->connections == 0 && now - e->last_use >= kIdleSeconds;
        }
        if (idle) {
            unlink(row, e);
            pthread_mutex_destroy(&e->lock);
            xfree(e);
        }
        e = next;
    }
}

}  // namespace

extern "C" void attach_ip(request *rq) {
    if (!rq) return;
    const uint32_t address = rq->client_sa.sin_addr.s_addr;
    const time_t now = global_sec_timer;
    ip_row &row = row_of(address);
    quib::MutexGuard g(row.lock);
    drop_idle(row, now);
    for (ip_hash_entry *e = row.head; e; e = e->next) {
        if (e->address != address) continue;
        quib::MutexGuard eg(e->lock);
        e->connections++;
        e->last_use = now;
        rq->ip_entry = e;
        return;
    }
    auto *e = static_cast<ip_hash_entry *>(xmalloc(sizeof(ip_hash_entry), "attach_ip(): 1"));
    if (!e) return;
    *e = ip_hash_entry{};
    pthread_mutex_init(&e->lock, nullptr);
    e->address = address;
    e->connections = 1;
    e->last_use = now;
    e->next = row.head;
    if (row.head) row.head->prev = e;
    row.head = e;
    rq->ip_entry = e;
}

extern "C" void release_ip(request *rq) {
    if (!rq || !rq->ip_entry) return;
    ip_hash_entry *e = rq->ip_entry;
    // The row lock keeps drop_idle from freeing the record under us.
    quib::MutexGuard rg(row_of(e->address).lock);
    quib::MutexGuard g(e->lock);
    if (e->connections > 0) e->connections--;
    e->last_use = global_sec_timer;
}

namespace quib {

int ip_connections(const request *rq) {
    if (!rq || !rq->ip_entry) return 0;
    MutexGuard g(rq->ip_entry->lock);
    return rq->ip_entry->connections;
}

}  // namespace quib
