// The client connections of intercepted CONNECTs: their requests come in
// origin form ("GET /x") and are for https://NAME:PORT, the name and port
// the interception verified.  A connection is known by its socket (the
// plain end of its relay) as long as that stays open.
#pragma once

#include <string>

namespace quib {

// The identity of the socket so (0 when it has none).
unsigned long long intercepted_id(int so);

// Notes that the socket so carries the decrypted requests for name:port,
// until forget_intercepted() of its identity (when its relay ends).
void note_intercepted(int so, const std::string &name, int port);
void forget_intercepted(unsigned long long id);

// The origin of the intercepted connection so; false for any other socket.
bool intercepted_origin(int so, std::string &name, int &port);

}  // namespace quib

struct url;

namespace quib {

// A request in origin form on an intercepted connection so is for
// https://name:port/...: u gets that scheme, host and port.  Other
// sockets' requests are left alone.
void take_intercepted_origin(int so, url &u);

}  // namespace quib
