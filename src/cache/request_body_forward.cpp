// Passing a request's body on to the upstream after the request text.
#include "cache/engine_util.h"

namespace quib::engine {

namespace {
constexpr int kSlice = 2048;
}

// Body bytes already buffered in rq->data go first, the rest is read from the client: with
// content_length 1000 and 300 buffered, the second loop fetches 700.
bool forward_request_body(int client_so, int server_so, request *rq) {
    int expected = rq->content_length > 0 ? rq->content_length : 0;
    for (const buff *b = rq->data; b && expected > 0; b = b->next) {
        const int have = b->used < expected ? b->used : expected;
        if (have > 0 && writet(server_so, b->data, have, kIoTimeout) < 0) return false;
        expected -= have;
    }
    char buf[kSlice];
    while (expected > 0) {
        // Capping the read at expected leaves whatever follows the body unread in the client's
        // socket.
        const int n = readt(client_so, buf, expected < kSlice ? expected : kSlice, kIoTimeout);
        if (n <= 0) return false;
        if (writet(server_so, buf, n, kIoTimeout) < 0) return false;
        expected -= n;
    }
    return true;
}

}  // namespace quib::engine
