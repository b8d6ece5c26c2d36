// TLS to origin servers and parents: verified against the configured CA
// store (tls_ca_file / tls_ca_dir, else the system's), the host name sent
// as SNI and checked against the certificate, sessions resumed per host.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "util/raii.h"

namespace quib::tls {

// Runs the client handshake on the connected socket so for host:port.
// Returns the plain end of the connection (see relay.h), or -1 with why
// set to the reason, naming the peer; so is closed either way.  With peer,
// *peer gets a reference to the verified certificate of the server.
int connect_tls(Fd so, const std::string &host, int port, std::string &why, X509 **peer = nullptr);

// Handshakes that resumed a kept session (tests and statistics).
long resumed_sessions();

}  // namespace quib::tls
