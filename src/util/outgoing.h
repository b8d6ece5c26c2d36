// The address outgoing connections bind to (connect_from), resolved once
// per configuration cycle.
#pragma once

#include <netinet/in.h>

extern "C" {
extern struct sockaddr_in connect_from_sa;
extern int                connect_from_enabled;
// An IPv6 connect_from address (family 0 when none): outgoing IPv6
// connections bind to it.
extern struct sockaddr_in6 connect_from_sa6;
}
