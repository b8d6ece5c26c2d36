// Copying an upstream's answer to the client without keeping it: answers
// that cannot or must not be stored.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/pacing.h"
#include "http/idle_waiter.h"
#include "quib/log.h"

namespace {

constexpr int kWaitSeconds = 300;
constexpr int kSlice = 1024;

// Write through the request's recode table when it has one.
bool write_all(int so, const char *buf, int len, const unsigned char *table) {
    const int w = table ? writet_recoded(so, buf, len, kWaitSeconds, table)
                        : writet(so, buf, len, kWaitSeconds);
    return w >= 0;
}

// One read; > 0 bytes, 0 end, -1 failure; "try again" reads again.
int read_some(int so, char *buf) {
    for (;;) {
        const ssize_t n = recv(so, buf, kSlice, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
        return -1;
    }
}

}  // namespace

extern "C" int relay(mem_obj *, request *rq, int client_so, int server_so, long long limit) {
    quib::WaitingForOrigin at_origin;
    if (client_so < 0 || server_so < 0) return -1;
    char buf[kSlice];
    for (unsigned round = 0;; ++round) {
        if (limit == 0) return 1;
        // The client is watched for its hang-up only.
        pollfd p[2] = {{server_so, POLLIN, 0}, {client_so, 0, 0}};
        const int rc = poll(p, 2, kWaitSeconds * 1000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return -1;
        if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
        if (p[0].revents & POLLIN) {
            int n = read_some(server_so, buf);
            if (n == -2) continue;
            if (n < 0) return -1;
            if (n == 0) return 0;
            if (limit > 0 && n > limit) n = static_cast<int>(limit);  // the rest is no part of it
            if (rq) {
                rq->received += n;
                rq->doc_received += n;
            }
            if (!write_all(client_so, buf, n, rq ? rq->recode_to_client : nullptr)) return -1;
            if (rq) rq->sent += n;
            if (limit > 0) limit -= n;
            quib::engine::account_sent(rq, n);
            quib::engine::throttle_client(rq, round);
        } else if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return 0;
        }
    }
}
