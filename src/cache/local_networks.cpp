/*
 * Picks the IPv4 or IPv6 list by the family the host resolves to; the possibly slow lookup comes
 * before the lock so that it holds up nobody waiting for config_lock.
 */
#include "cache/local_networks.h"

#include <netinet/in.h>

#include "acl/decisions.h"
#include "quib/config.h"
#include "quib/dns.h"
#include "util/raii.h"

namespace quib {

bool in_local_networks(const char *host) {
    sockaddr_storage ss{};
    if (!host || str_to_ss(host, &ss) != 0) ss.ss_family = AF_INET;
    ReadGuard config(config_lock);
    if (ss.ss_family == AF_INET6) return is_local_net6(&reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr) != 0;
    return is_local_net(reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr) != 0;
}

}  // namespace quib
