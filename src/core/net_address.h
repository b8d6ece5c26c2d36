// Host name or dotted address to an IPv4 socket address, through the
// server's resolver.
#pragma once

#include <netinet/in.h>

namespace quib {

bool resolve_address(const char *host, sockaddr_in &sa);

}  // namespace quib
