// Per-client-address records: live connections and bytes sent per address.
// The session counts connections here for the per-address connection limit;
// the bandwidth code adds its byte counters.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "quib/request.h"

extern "C" {

#define IP_HASH_SIZE 256

struct ip_hash_entry {
    struct ip_hash_entry *prev, *next;
    uint32_t              address;       // network order
    int                   connections;   // live sessions from this address
    pthread_mutex_t       lock;          // guards the counters
    int                   bytes_now, bytes_prev, bytes_prev2;
    time_t                last_use;
};

// Finds or creates the client's record and counts the connection; the
// record is stored in rq->ip_entry (left empty when it cannot be created).
void attach_ip(request *rq);
// Uncounts the connection (never below 0).
void release_ip(request *rq);

}  // extern "C"

namespace quib {

// Live connections of the request's address (0 without a record).
int ip_connections(const request *rq);

}  // namespace quib
