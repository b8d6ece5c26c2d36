// The line that tells whoever started the server that it serves, and where.
#pragma once

#include <string>

namespace quib {

// "address:port" ("[address]:port" for IPv6) of a bound socket, or empty.
std::string socket_address_text(int so);

// Prints (standard output) and logs "quib VERSION ready: HTTP on ADDR:PORT,
// ICP on ADDR:PORT\n" for the sockets that are open (-1: none), then
// releases a waiting -d parent.
void announce_ready(int http_so, int icp_so);

}  // namespace quib
