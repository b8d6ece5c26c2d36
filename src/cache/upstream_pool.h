// Idle connections to origin servers, kept for later misses: a bounded
// set per destination address, port and local address, so a fetch need
// not pay for a new connection, and the origin sees one connection
// where the clients send many requests.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace quib::engine {

struct upstream_key {
    uint32_t addr = 0;   // network order
    uint16_t port = 0;   // network order
    uint32_t from = 0;   // local address bound to, 0 for none
    uint64_t tls_name = 0;  // TLS connections: the hash of the name verified; 0 for clear text
    bool operator==(const upstream_key &) const = default;
};

// Most idle connections kept per key, and how long one is trusted.
inline constexpr int kPoolPerKey = 64;
inline constexpr int kPoolIdleSeconds = 30;

// A kept connection for key that still looks open, or -1.
int take_upstream(const upstream_key &key);

// Keeps so for key (closes it when the key's set is full).
void give_upstream(const upstream_key &key, int so);

// Closes every kept connection (tests, shutdown).
void drain_upstream_pool();

}  // namespace quib::engine
