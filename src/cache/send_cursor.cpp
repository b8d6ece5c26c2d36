#include "cache/send_cursor.h"

#include <poll.h>

#include <cerrno>

#include "quib/log.h"

namespace quib::engine {

// A client may take as long as it likes over the whole answer while bytes
// move; one that takes none for the idle limit holds its thread for nothing.
bool wait_writable(const send_cursor &c, const char *who) {
    pollfd p{c.so, POLLOUT, 0};
    for (;;) {
        const int rc = poll(&p, 1, c.idle_limit_s * 1000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0)
            my_xlog(LOG_NOTICE | LOG_HTTP, "%s(): Client took no byte for %d s, cut after %lld bytes.\n", who,
                    c.idle_limit_s, static_cast<long long>(c.rq ? c.rq->sent : 0));
        return rc > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
    }
}

}  // namespace quib::engine
