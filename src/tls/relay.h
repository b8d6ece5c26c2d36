// A TLS connection seen by the rest of the server as a plain socket.
//
// The engine reads and writes its sockets directly (poll, recv, writev,
// sendfile), so a TLS connection is carried by a thread of its own between
// the SSL object and one end of a socket pair; the other end goes to the
// engine, which cannot tell it from a TCP connection.  When either side
// closes, the thread finishes what it holds for the other side, closes it
// too (with a TLS close_notify) and ends.
#pragma once

#include <functional>

#include "tls/ssl_types.h"
#include "util/raii.h"

namespace quib::tls {

// Hands ssl, whose handshake on net is done, to a relay thread; returns the
// plain end (blocking, close-on-exec), or -1 (ssl and net are closed).
// ended runs on the relay thread when it ends.
int start_relay(SslPtr ssl, Fd net, CtxPtr ctx, std::function<void()> ended = {});

}  // namespace quib::tls
