/*
 * Clears the address, then lets str_to_sa fill it; 0 means success.
 */
#include "core/net_address.h"

#include <cstring>

#include "quib/dns.h"

namespace quib {

bool resolve_address(const char *host, sockaddr_in &sa) {
    memset(&sa, 0, sizeof sa);
    return str_to_sa(host, &sa) == 0;
}

}  // namespace quib
