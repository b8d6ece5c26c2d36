// The address outgoing connections bind to (connect_from), resolved once
// per configuration cycle.
#pragma once

#include <netinet/in.h>

namespace quib {

// Published by the configuration cycle under config_lock (written), read
// by the sessions under it (read).
struct ConnectFrom {
    bool        enabled = false;  // an IPv4 address to bind to
    sockaddr_in sa{};
    // An IPv6 connect_from address (family 0 when none): outgoing IPv6
    // connections bind to it.
    sockaddr_in6 sa6{};
};
extern ConnectFrom connect_from;

}  // namespace quib
