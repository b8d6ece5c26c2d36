// Owners of the OpenSSL objects the tls layer hands around.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace quib::tls {

struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
// Contexts are shared: a connection keeps the one it started with while a
// new reading of the configuration builds the next.
using CtxPtr = std::shared_ptr<SSL_CTX>;

inline CtxPtr share_ctx(SSL_CTX *c) { return CtxPtr(c, CtxFree()); }

// The reasons the library queued for the last failure, oldest first, joined
// with "; " (the queue is emptied); "unknown reason" when it queued none.
std::string library_reason();

// Why a handshake on ssl failed (rc its return code): the certificate
// verification result when that is what failed, else the library's reason
// or the system error.
std::string handshake_reason(SSL *ssl, int rc);

// TLS 1.2 and 1.3 only, the library's default ciphers.
void limit_versions(SSL_CTX *ctx);

// Starts the library once, without its clean-up at exit: relay threads may
// still be inside it while the process ends.
void init_library();

}  // namespace quib::tls
