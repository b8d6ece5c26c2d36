// TLS from clients to the proxy (the HTTPS proxy port): the certificate
// chain of tls_cert and the key of tls_key.
#pragma once

#include <functional>
#include <string>

#include "tls/ssl_types.h"

#include "util/raii.h"

namespace quib::tls {

// Loads tls_cert and tls_key of the configuration in force (again when their
// paths changed); false with why set when they cannot be used.
bool load_server_identity(std::string &why);

// Runs the server handshake on the accepted socket so from the client
// named peer.  Returns the plain end of the connection (relay.h), or -1
// with why set; so is closed either way.
int accept_tls(Fd so, const std::string &peer, std::string &why);

// The same with the context ctx (its certificate and key); ended as for
// start_relay().
int accept_tls_with(CtxPtr ctx, Fd so, const std::string &peer, std::string &why,
                    std::function<void()> ended = {});

}  // namespace quib::tls
