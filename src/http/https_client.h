// Clients of the HTTPS proxy port: the TLS handshake runs on the session
// thread, then the connection is an ordinary client session.
#pragma once

#include "quib/core.h"

namespace quib {

// The accept handler of the HTTPS proxy port's listening socket.
void run_https_client(accept_record *rec);

}  // namespace quib
