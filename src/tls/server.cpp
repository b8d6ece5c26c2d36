#include "tls/server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>


#include "config/current.h"
#include "quib/config.h"
#include "quib/log.h"
#include "tls/relay.h"
#include "tls/ssl_types.h"
#include "util/raii.h"

namespace quib::tls {
namespace {

constexpr int kHandshakeSeconds = 30;

struct Identity {
    std::string cert, key;
    bool operator==(const Identity &) const = default;
};

// Made on first use and never destroyed: a session thread may still use
// it while the process ends.
struct Loaded {
    quib::Mutex lock{quib::LockRank::tls_server};
    CtxPtr current;
    Identity loaded;
};
Loaded &identity() {
    static Loaded *l = new Loaded;
    return *l;
}

Identity configured_identity() {
    ReadGuard config(config_lock);
    return {quib::cfg().tls_cert, quib::cfg().tls_key};
}

// The reasons of a failed load never quote the key: only its path.
CtxPtr build(const Identity &id, std::string &why) {
    if (id.cert.empty() || id.key.empty()) {
        why = "https_port needs tls_cert and tls_key";
        return nullptr;
    }
    init_library();
    SSL_CTX *raw = SSL_CTX_new(TLS_server_method());
    if (!raw) {
        why = library_reason();
        return nullptr;
    }
    CtxPtr ctx = share_ctx(raw);
    limit_versions(raw);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(raw, id.cert.c_str()) != 1) {
        why = "tls_cert " + id.cert + ": " + library_reason();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(raw, id.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        why = "tls_key " + id.key + ": " + library_reason();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(raw) != 1) {
        why = "tls_key " + id.key + " does not match tls_cert " + id.cert;
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

}  // namespace

bool load_server_identity(std::string &why) {
    const Identity want = configured_identity();
    Loaded &l = identity();
    quib::MutexGuard g(l.lock);
    if (l.current && l.loaded == want) return true;
    CtxPtr fresh = build(want, why);
    if (!fresh) return false;
    l.current = fresh;
    l.loaded = want;
    return true;
}

int accept_tls(Fd so, const std::string &peer, std::string &why) {
    CtxPtr ctx;
    {
        Loaded &l = identity();
        quib::MutexGuard g(l.lock);
        ctx = l.current;
    }
    return accept_tls_with(std::move(ctx), std::move(so), peer, why);
}

int accept_tls_with(CtxPtr ctx, Fd so, const std::string &peer, std::string &why,
                    std::function<void()> ended) {
    if (!ctx) {
        why = "TLS from " + peer + ": no certificate loaded";
        return -1;
    }
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl) {
        why = "TLS from " + peer + ": " + library_reason();
        return -1;
    }
    SSL_set_fd(ssl.get(), so.get());
    timeval tv{kHandshakeSeconds, 0};
    setsockopt(so.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(so.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ERR_clear_error();
    const int rc = SSL_accept(ssl.get());
    if (rc != 1) {
        why = "TLS handshake from " + peer + " failed: " + handshake_reason(ssl.get(), rc);
        return -1;
    }
    const int plain = start_relay(std::move(ssl), std::move(so), std::move(ctx), std::move(ended));
    if (plain < 0) why = "TLS from " + peer + ": can't start the relay";
    return plain;
}

}  // namespace quib::tls
