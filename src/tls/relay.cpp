#include "tls/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include <openssl/err.h>

#include "quib/log.h"

namespace quib::tls {
namespace {

constexpr size_t kSlice = 16384;  // one TLS record's payload
// A relay with no byte moving either way for this long is given up: the
// engine's own idle limits are far shorter, so this only ends the forgotten.
constexpr int kIdleLimitMs = 15 * 60 * 1000;

// Plain bytes on their way from one side to the other.
struct Pending {
    char data[kSlice];
    size_t len = 0, off = 0;
    bool empty() const { return off == len; }
    void take(size_t n) {
        off += n;
        if (off == len) off = len = 0;
    }
};

struct Relay {
    SslPtr ssl;
    Fd net;
    Fd plain;
    CtxPtr ctx;  // the context outlives its connections
    std::function<void()> ended;

    void run();
};

void set_nonblocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// What an SSL call that moved nothing waits for; false when the
// connection is finished: closed by the peer (clean set), or failed.
bool note_want(SSL *ssl, int rc, bool &want_read, bool &want_write, bool &clean) {
    switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ: want_read = true; return true;
    case SSL_ERROR_WANT_WRITE: want_write = true; return true;
    case SSL_ERROR_ZERO_RETURN: clean = true; return false;
    default: ERR_clear_error(); return false;
    }
}

void Relay::run() {
    set_nonblocking(net.get());
    set_nonblocking(plain.get());
    Pending down;  // from the TLS peer to the engine
    Pending up;    // from the engine to the TLS peer
    bool tls_done = false, plain_done = false, clean = false;
    // A connection that ends in order answers with its own close_notify:
    // the library keeps the session resumable only then.
    struct CloseNotify {
        SSL *ssl;
        const bool &clean;
        ~CloseNotify() {
            if (clean) SSL_shutdown(ssl);
        }
    } close_notify{ssl.get(), clean};
    for (;;) {
        bool moved = false, want_read = false, want_write = false;
        if (!tls_done && down.empty()) {
            const int n = SSL_read(ssl.get(), down.data, sizeof down.data);
            if (n > 0) {
                down.len = static_cast<size_t>(n);
                moved = true;
            } else if (!note_want(ssl.get(), n, want_read, want_write, clean)) {
                tls_done = true;
            }
        }
        if (!down.empty()) {
            const ssize_t w = send(plain.get(), down.data + down.off, down.len - down.off,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                down.take(static_cast<size_t>(w));
                moved = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                return;  // the engine is gone: nothing left to deliver
            }
        }
        if (!plain_done && up.empty()) {
            const ssize_t r = recv(plain.get(), up.data, sizeof up.data, MSG_DONTWAIT);
            if (r > 0) {
                up.len = static_cast<size_t>(r);
                moved = true;
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                plain_done = true;
            }
        }
        if (!up.empty() && !tls_done) {
            const int n = SSL_write(ssl.get(), up.data + up.off, static_cast<int>(up.len - up.off));
            if (n > 0) {
                up.take(static_cast<size_t>(n));
                moved = true;
            } else if (!note_want(ssl.get(), n, want_read, want_write, clean)) {
                tls_done = true;
                up.off = up.len = 0;
            }
        }
        if (tls_done && down.empty()) return;  // everything the peer sent is delivered
        if (plain_done && up.empty()) {
            clean = true;  // one close_notify, not waiting for the answer
            return;
        }
        if (moved) continue;
        pollfd p[2] = {{net.get(), 0, 0}, {plain.get(), 0, 0}};
        if (want_read) p[0].events |= POLLIN;
        if (want_write) p[0].events |= POLLOUT;
        if (!plain_done && up.empty()) p[1].events |= POLLIN;
        if (!down.empty()) p[1].events |= POLLOUT;
        const int rc = poll(p, 2, kIdleLimitMs);
        if (rc == 0) return;
        if (rc < 0 && errno != EINTR) return;
    }
}

}  // namespace

int start_relay(SslPtr ssl, Fd net, CtxPtr ctx, std::function<void()> ended) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        my_xlog(LOG_SEVERE, "tls relay: socketpair: %m\n");
        return -1;
    }
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_clear_mode(ssl.get(), SSL_MODE_AUTO_RETRY);
    auto relay = std::make_unique<Relay>();
    relay->ssl = std::move(ssl);
    relay->net = std::move(net);
    relay->plain = Fd(pair[1]);
    relay->ctx = std::move(ctx);
    relay->ended = std::move(ended);
    try {
        std::thread([r = std::move(relay)]() mutable {
            r->run();
            if (r->ended) r->ended();
        }).detach();
    } catch (const std::system_error &) {
        my_xlog(LOG_SEVERE, "tls relay: can't start a thread\n");
        ::close(pair[0]);
        return -1;
    }
    return pair[0];
}

}  // namespace quib::tls
