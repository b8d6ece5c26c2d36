// The CONNECT tunnel's relay, apart from send_ssl so that it can be driven
// over any pair of sockets.
#pragma once

#include <string>

#include "quib/request.h"

namespace quib {

// What a tunnel moved: the bytes each way, and the first bytes from the
// server (a parent's answer to the CONNECT).
struct TunnelBytes {
    static constexpr size_t kHead = 16;
    long long from_server = 0;
    long long from_client = 0;
    std::string head;
};

// Copies bytes both ways between the client and the server until either
// side closes or fails, nothing moves for idle_ms, or a write does not
// finish within write_timeout_s seconds.  Returns the bytes that came from
// the server.
long long relay_tunnel(int client_so, int server_so, int idle_ms, int write_timeout_s);
TunnelBytes relay_tunnel_counted(int client_so, int server_so, int idle_ms, int write_timeout_s);

// The direct tunnel of a CONNECT whose client got its 200 already.
void tunnel_answered(int client_so, request *rq);

}  // namespace quib
