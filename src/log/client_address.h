// Per-client-address records: live sessions and bytes sent per client
// address.  The session counts connections here (attach_ip/release_ip) for
// the per-address connection limit; the data movers add bytes sent for the
// per-address bandwidth; the statistics thread rolls the byte history once
// a second and frees records that have been idle for a while.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <functional>

#include "quib/request.h"

extern "C" {

#define IP_HASH_SIZE 256

struct ip_hash_entry {
    struct ip_hash_entry *prev, *next;
    uint32_t              address;       // network order
    int                   connections;   // live sessions from this address
    pthread_mutex_t       lock;          // guards the counters below
    int                   bytes_now, bytes_prev, bytes_prev2;
    time_t                last_use;      // server clock of the last attach or byte count
    // An IPv6 client: its whole address (address then holds a fold of it
    // that picks the row); all zero for IPv4 clients.
    uint8_t               address6[16];
};

// Finds or creates the client's record and counts the connection; the
// record is stored in rq->ip_entry (left empty when it cannot be created).
void attach_ip(request *rq);
// Uncounts the connection (never below 0).  The record stays in the table
// until the statistics thread finds it idle; rq->ip_entry is left for the
// caller (free_request) to clear.
void release_ip(request *rq);

// The table needs no set-up (its rows are statically initialised); kept as
// the start-up hook the core calls once.
void init_client_address_table(void);

}  // extern "C"

namespace quib {

// Live connections of the request's address (0 without a record).
int ip_connections(const request *rq);

// Adds bytes sent to the request's address record in the current second and
// refreshes its last use.  No record: nothing.
void count_ip_bytes(request *rq, int bytes, time_t now);

// The once-a-second pass of the statistics thread over all rows: shifts each
// record's byte history and frees records without connections whose last
// use is at least kIpIdleSeconds before `now`.  Returns the records freed.
inline constexpr time_t kIpIdleSeconds = 10;
int roll_client_addresses(time_t now);

// Calls f on every record under its row's and its own lock (tests, reports).
void for_each_client_address(const std::function<void(const ip_hash_entry &)> &f);

// Row of an address (network order): ((address >> 16) xor address) mod 255.
inline unsigned ip_row_index(uint32_t address) { return ((address >> 16) ^ address) % (IP_HASH_SIZE - 1); }

}  // namespace quib
