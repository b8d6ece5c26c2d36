/*
 * Keeps, per thread, a borrowed pointer to the client connection being served, so code that knows
 * only a socket number can find its state. ClientConnectionScope sets that pointer, and the other
 * functions look it up and do without it when it is null. Announcing the answer sets framed and
 * completion sets complete, two of the flags reusable() tests. Request bodies go upstream through
 * one bounded copy loop that takes buffered bytes before the socket's.
 */
#include "cache/client_conn.h"

#include <algorithm>
#include <cstdio>

#include "quib/util.h"

namespace quib {

namespace {

thread_local ClientConnection *current = nullptr;

constexpr int kBodyTimeout = 300;
constexpr size_t kSlice = 65536;

// Reads what the connection holds first, then the socket.
int read_client(ClientConnection *c, int so, char *buf, size_t want) {
    // May return fewer bytes than wanted: with 10 held and 65536 wanted it gives 10 without
    // touching the socket, and the caller's loop asks again.
    if (c && !c->input.empty()) {
        const size_t n = std::min(want, c->input.size());
        c->input.copy(buf, n);
        c->input.erase(0, n);
        return static_cast<int>(n);
    }
    return readt(so, buf, static_cast<int>(want), kBodyTimeout);
}

bool forward_length(ClientConnection *c, int client_so, int server_so, long long left) {
    char buf[kSlice];
    while (left > 0) {
        const int n = read_client(c, client_so, buf, static_cast<size_t>(std::min<long long>(left, kSlice)));
        if (n <= 0) return false;
        left -= n;
        // Counts what is still unread from the client, so it drops before the write: these bytes
        // have left the input even if the server never gets them.
        if (c) c->body_left = left;
        if (writet(server_so, buf, n, kBodyTimeout) < 0) return false;
    }
    return true;
}

}  // namespace

ClientConnection *client_connection(int so) {
    return current && current->so == so && so >= 0 ? current : nullptr;
}

// The previous pointer is saved before it is replaced, so scopes may nest and must end in reverse
// order.
ClientConnectionScope::ClientConnectionScope(ClientConnection &c) : saved_(current) {
    // The connection came from the idle set, the pool or a writer thread.
    QUIB_CHECK_RECORD(&c);
    current = &c;
}
ClientConnectionScope::~ClientConnectionScope() { current = saved_; }

// An HTTP/1.1 client with keep_alive and an answer of unknown end gets chunks and keep-alive;
// without http11 the same answer gets close, since only the close can end it.
bool announce_connection(std::string &block, int client_so, AnswerEnd end, bool can_chunk) {
    ClientConnection *c = client_connection(client_so);
    bool chunk = false;
    if (c && c->keep_alive) {
        if (end == AnswerEnd::Unknown && can_chunk && c->http11) {
            block += "Transfer-Encoding: chunked\r\n";
            chunk = true;
        }
        c->framed = end == AnswerEnd::Delimited || chunk;
    } else if (c) {
        c->framed = false;
    }
    block += c && c->framed ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    return chunk;
}

void answer_complete(int client_so) {
    if (ClientConnection *c = client_connection(client_so)) c->complete = true;
}

bool forward_request_body(int client_so, int server_so, request *rq) {
    ClientConnection *c = client_connection(client_so);
    if (!c || c->body_read) {
        // The session read the body whole into rq->data, or there is no
        // session's connection: what is there, then the rest from the socket.
        long long expected = rq->content_length > 0 ? rq->content_length : 0;
        // With 300 bytes held of a 1000-byte body, 300 are sent here and 700 remain; held bytes
        // beyond Content-Length are not sent.
        if (rq->data) {
            const int have = static_cast<int>(std::min<long long>(rq->data->used, expected));
            if (have > 0 && writet(server_so, rq->data->data, have, kBodyTimeout) < 0) return false;
            expected -= have;
        }
        if (c) c->body_read = false;  // forwarded once
        return forward_length(nullptr, client_so, server_so, expected);
    }
    if (c->body_chunked) return false;  // never read: the session ends
    return forward_length(c, client_so, server_so, c->body_left);
}

// A len of 26 sends "1a", the data and a line end; a len of 0 sends "0" and an empty line, which
// ends the body.
bool write_chunk(int so, const char *data, int len, int timeout) {
    char line[24];
    const int n = std::snprintf(line, sizeof line, "%x\r\n", len);
    if (writet(so, line, n, timeout) < 0) return false;
    if (len > 0 && writet(so, data, len, timeout) < 0) return false;
    return writet(so, "\r\n", 2, timeout) >= 0;
}

}  // namespace quib
