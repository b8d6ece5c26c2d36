// Reading the first bytes of an intercepted CONNECT: whether they are a TLS
// ClientHello, and the server name (SNI) it asks for.  Only reads; the
// bytes stay for the handshake that follows.
#pragma once

#include <cstddef>
#include <string>

namespace quib::tls {

enum class Hello {
    NotTls,      // the bytes cannot start a ClientHello
    Incomplete,  // a ClientHello so far: more bytes are needed
    Complete,    // a whole ClientHello (its SNI, if any, in name)
};

// Looks at the len bytes at data (TLS records from the start of the
// connection).  name gets the host_name of the server_name extension,
// lower-cased, when it is a well-formed DNS name; else it stays empty.
Hello read_client_hello(const unsigned char *data, size_t len, std::string &name);

// The most bytes a ClientHello may take (records included).
inline constexpr size_t kMaxHelloBytes = 64 * 1024;

}  // namespace quib::tls
