// IPv6 addresses of names looked up by the server's own DNS client, kept as
// long as the IPv4 cache keeps its entries.  Bounded: when full, it starts
// afresh.
#pragma once

#include <netinet/in.h>

#include <ctime>
#include <string>

namespace quib::dns {

bool lookup_aaaa_cache(const std::string &name, time_t now, in6_addr *out);
void store_aaaa_cache(const std::string &name, time_t now, const in6_addr &address);

}  // namespace quib::dns
