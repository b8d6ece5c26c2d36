// The HTTP client session until the real one replaces this file: it counts
// the client, waits for the end of its request header block (or the
// client's close, or 100 s of silence) and closes the connection without an
// answer.  Nothing is served.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "quib/core.h"
#include "quib/util.h"
#include "util/raii.h"

namespace {

constexpr int kReadWaitMs = 100 * 1000;
constexpr size_t kMaxHeaderBytes = 64 * 1024;

bool header_block_ended(std::string_view seen) {
    return seen.find("\r\n\r\n") != std::string_view::npos ||
           seen.find("\n\n") != std::string_view::npos;
}

void wait_for_request(int so) {
    char buf[4096];
    std::string tail;  // last bytes, enough to spot a terminator split across reads
    size_t total = 0;
    for (;;) {
        pollfd p{so, POLLIN, 0};
        if (poll(&p, 1, kReadWaitMs) <= 0) return;
        ssize_t n = recv(so, buf, sizeof buf, 0);
        if (n <= 0) return;
        total += static_cast<size_t>(n);
        tail.append(buf, static_cast<size_t>(n));
        if (header_block_ended(tail) || total > kMaxHeaderBytes) return;
        if (tail.size() > 3) tail.erase(0, tail.size() - 3);
    }
}

}  // namespace

extern "C" void run_client(accept_record *rec) {
    quib::Fd so(rec->client_so);
    xfree(rec);
    increment_clients();
    wait_for_request(so.get());
    so.reset();
    decrement_clients();
}
