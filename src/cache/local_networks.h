// Whether a destination host lies in the local networks, for either
// address family.  The host is resolved here, without config_lock.
#pragma once

namespace quib {

// 1 when host's address is in local_networks; a host that does not resolve
// counts as address 0 (IPv4).
bool in_local_networks(const char *host);

}  // namespace quib
