/*
 * Turns OpenSSL failures into readable reasons and sets up the library and its contexts. Both
 * reason functions read the calling thread's error queue, so call them on the thread that failed,
 * before further OpenSSL calls.
 */
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tls/ssl_types.h"

namespace quib::tls {

std::string library_reason() {
    std::string all;
    while (unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        if (!all.empty()) all += "; ";
        const char *reason = ERR_reason_error_string(e);
        all += reason ? reason : text;
    }
    return all.empty() ? "unknown reason" : all;
}

std::string handshake_reason(SSL *ssl, int rc) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        // This path skips library_reason(), so the queue is emptied here; leftover entries would
        // otherwise turn up in this thread's next reason.
        ERR_clear_error();
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    const int err = SSL_get_error(ssl, rc);
    // With nothing queued the failure lies in the connection itself, so rc and errno decide; rc 0
    // means the peer closed it.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (rc == 0 || errno == 0) return "connection closed during the handshake";
        if (errno == EAGAIN || errno == EWOULDBLOCK) return "handshake timed out";
        return std::strerror(errno);
    }
    return library_reason();
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS |
                             OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

void limit_versions(SSL_CTX *ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
}

}  // namespace quib::tls
