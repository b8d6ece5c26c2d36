/*
 * Opens verified TLS client connections and hands each one to a relay, so the caller goes on with
 * the descriptor that start_relay returns. connect_tls takes a shared context, ties the peer's
 * name to the new SSL, offers a kept session if there is one and runs the handshake under socket
 * timeouts. Sessions come back through a library callback, which finds the name on the SSL and
 * files them for the next connection to the same host and port. Replacing the context for another
 * CA store empties that session store.
 */
#include "tls/client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <map>

#include "config/current.h"
#include "quib/config.h"
#include "quib/log.h"
#include "tls/relay.h"
#include "tls/ssl_types.h"
#include "util/raii.h"

namespace quib::tls {
namespace {

constexpr int kHandshakeSeconds = 30;
constexpr size_t kMaxSessions = 4096;

// Sessions to resume, by host:port.  The library keeps none itself for a
// client: they arrive (TLS 1.3: after the handshake) through new_session.
struct SessionStore {
    quib::Mutex lock{quib::LockRank::tls_client};
    std::map<std::string, SSL_SESSION *> by_peer;
    std::atomic<long> resumed{0};  // handshakes that resumed one

    void keep(const std::string &peer, SSL_SESSION *s) {
        quib::MutexGuard g(lock);
        // Only a new peer at the limit pushes one out: with 4096 entries, a known peer just
        // replaces its own session below. The victim is the first key in map order, not the oldest
        // entry.
        if (by_peer.size() >= kMaxSessions && !by_peer.count(peer)) {
            SSL_SESSION_free(by_peer.begin()->second);
            by_peer.erase(by_peer.begin());
        }
        SSL_SESSION *&slot = by_peer[peer];
        if (slot) SSL_SESSION_free(slot);
        slot = s;
    }
    // A reference the caller frees, or null.
    SSL_SESSION *take(const std::string &peer) {
        quib::MutexGuard g(lock);
        auto it = by_peer.find(peer);
        if (it == by_peer.end()) return nullptr;
        // The extra reference is taken under the lock, because keep() or clear() in another thread
        // may drop the map's own one right after.
        SSL_SESSION_up_ref(it->second);
        return it->second;
    }
    void clear() {
        quib::MutexGuard g(lock);
        for (auto &e : by_peer) SSL_SESSION_free(e.second);
        by_peer.clear();
    }
};

SessionStore &sessions() {
    static SessionStore *s = new SessionStore;  // outlives the relay threads at exit
    return *s;
}


// The connection's peer name travels with it until the SSL is freed.
struct PeerName {
    std::string text;
};

void free_peer_name(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
    delete static_cast<PeerName *>(ptr);
}

// The index is registered once, on first use. The library calls free_peer_name for it when an SSL
// is freed, so the name needs no other owner.
int name_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_peer_name);
    return index;
}

int new_session(SSL *ssl, SSL_SESSION *s) {
    auto *peer = static_cast<PeerName *>(SSL_get_ex_data(ssl, name_index()));
    // Returning 0 tells the library that the session was not kept, so it drops the reference
    // itself.
    if (!peer) return 0;
    sessions().keep(peer->text, s);
    return 1;  // the reference is ours now
}

struct CaPlace {
    std::string file, dir;
    bool operator==(const CaPlace &) const = default;
};

// Returns copies, so the paths stay usable after the config lock is released.
CaPlace configured_ca() {
    ReadGuard config(config_lock);
    return {quib::cfg().tls_ca_file, quib::cfg().tls_ca_dir};
}

CtxPtr build_ctx(const CaPlace &ca, std::string &why) {
    init_library();
    SSL_CTX *raw = SSL_CTX_new(TLS_client_method());
    if (!raw) {
        why = library_reason();
        return nullptr;
    }
    CtxPtr ctx = share_ctx(raw);
    limit_versions(raw);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // Either setting replaces the system's default store; an empty one is passed as null, so a
    // directory alone works without a file.
    const bool own = !ca.file.empty() || !ca.dir.empty();
    const int ok = own ? SSL_CTX_load_verify_locations(raw, ca.file.empty() ? nullptr : ca.file.c_str(),
                                                       ca.dir.empty() ? nullptr : ca.dir.c_str())
                       : SSL_CTX_set_default_verify_paths(raw);
    if (ok != 1) {
        why = "can't load the CA store " + (ca.file.empty() ? ca.dir : ca.file) + ": " + library_reason();
        return nullptr;
    }
    // Client caching must be on for new_session to be called; the second flag leaves storing to
    // that callback.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(raw, new_session);
    return ctx;
}

// The context for the CA store in force, built again when it changes.
CtxPtr client_ctx(std::string &why) {
    struct Built {
        quib::Mutex lock{quib::LockRank::tls_client_ctx};
        CtxPtr current;      // under lock
        CaPlace built_for;   // under lock
    };
    // Never destroyed: a relay may still hold the context while the process ends.
    static Built &built = *new Built;
    const CaPlace want = configured_ca();
    quib::MutexGuard g(built.lock);
    if (built.current && built.built_for == want) return built.current;
    CtxPtr fresh = build_ctx(want, why);
    // The old context and its paths stay in place on failure, so the next call tries the build
    // again.
    if (!fresh) return nullptr;
    // Takes the session lock while built.lock is held; code under the session lock must not call
    // client_ctx().
    if (built.current) sessions().clear();  // sessions verified against the old store
    built.current = fresh;
    built.built_for = want;
    return built.current;
}

bool is_address(const std::string &host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The limit holds for each blocking receive or send, not for their sum; 0 seconds removes it.
void set_timeouts(int so, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(so, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

int connect_tls(Fd so, const std::string &host, int port, std::string &why, X509 **peer_cert) {
    const std::string peer = host + ":" + std::to_string(port);
    CtxPtr ctx = client_ctx(why);
    if (!ctx) {
        why = "TLS to " + peer + ": " + why;
        return -1;
    }
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl) {
        why = "TLS to " + peer + ": " + library_reason();
        return -1;
    }
    const bool address = is_address(host);
    // Server name indication carries host names only, so an address is just checked against the
    // certificate's IP entries.
    if (address) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        SSL_set1_host(ssl.get(), host.c_str());
    }
    // Must precede SSL_connect: new_session may run during the handshake and needs the name.
    SSL_set_ex_data(ssl.get(), name_index(), new PeerName{peer});
    if (SSL_SESSION *s = sessions().take(peer)) {
        SSL_set_session(ssl.get(), s);
        // SSL_set_session took its own reference, so the one from take() is given back.
        SSL_SESSION_free(s);
    }
    SSL_set_fd(ssl.get(), so.get());
    set_timeouts(so.get(), kHandshakeSeconds);
    // Errors left in this thread's queue by earlier calls would distort the reason reported for a
    // failed handshake.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc != 1) {
        why = "TLS handshake with " + peer + " failed: " + handshake_reason(ssl.get(), rc);
        my_xlog(LOG_DBG | LOG_HTTP, "connect_tls(): %s\n", why.c_str());
        return -1;
    }
    // The handshake limit must not carry over to the relay, where a connection may be idle for
    // longer.
    set_timeouts(so.get(), 0);
    if (SSL_session_reused(ssl.get())) sessions().resumed.fetch_add(1, std::memory_order_relaxed);
    // The caller must free this reference, even when the relay then fails to start and the result
    // is negative.
    if (peer_cert) *peer_cert = SSL_get1_peer_certificate(ssl.get());
    const int plain = start_relay(std::move(ssl), std::move(so), std::move(ctx));
    if (plain < 0) why = "TLS to " + peer + ": can't start the relay";
    return plain;
}

long resumed_sessions() { return sessions().resumed.load(std::memory_order_relaxed); }

}  // namespace quib::tls
