// One client's send of an object's body: the socket, the request whose
// counters the bytes go to, the object and the position in its buffer
// chain, the bound of a range, the state of decoding chunks and the time a
// client may take no byte.  The sender that starts a send (a hit, a load's
// own client, a parked rest) keeps one on its stack and hands it by
// reference to the senders below, which move it on as bytes leave; nothing
// in it is allocated, so a hit costs no more than the values themselves.
#pragma once

#include <string_view>

#include "cache/engine_deps.h"
#include "quib/cache.h"
#include "quib/request.h"

namespace quib::engine {

struct send_cursor {
    int so = -1;                // the client's socket; -1 once the client is gone
    request *rq = nullptr;      // whose counters the bytes count in (may be null)
    // The object whose chain is sent; null for a bare chain.  Its published
    // size bounds the send unless `published` says the chain is complete.
    mem_obj *obj = nullptr;
    bool published = false;     // the whole chain is published (a ready object)
    // The object's file-backed body, taken from obj at each send.
    const mapped_body *file = nullptr;
    // Position: (b, off) in the chain, `sent` object bytes before it.
    buff *b = nullptr;
    int off = 0;
    int sent = 0;
    int left = -1;              // bytes the send may still take (a range's rest); -1: no bound
    // Decoding chunks: 0 at a size line, > 0 data bytes left in the chunk,
    // -1 after the last chunk.
    int chunk_left = 0;
    int flags = 0;              // SEND_BANDWIDTH, SEND_DECODE_CHUNKS (cache/engine.h)
    // Body bytes the last send wrote to the socket: what the client got,
    // without the chunk framing a decoding send consumed (and no header
    // block).
    int written = 0;
    int idle_limit_s = 0;       // a client that takes no byte this long is cut

    bool present() const { return so >= 0; }
};

// The bytes the last send wrote count in the request and against its
// group's and session's limits.
inline void count_sent(const send_cursor &c) {
    if (c.written <= 0) return;
    account_sent(c.rq, c.written);
    if (c.rq) c.rq->sent += c.written;
}

// As far as the socket takes it without blocking, from the cursor on: plain
// bytes, or the data of a chunked body decoded (SEND_DECODE_CHUNKS).  The
// cursor moves past what went, `left` counts down by the bytes written and
// `written` tells them.
// 0, or -1 on a failure (the socket, or a broken chunk-size line).
int send_data_from_buff_no_wait(send_cursor &c);

// The answer's header block and the chain from the cursor, up to body_left
// bytes, in one non-blocking write: a small answer costs one system call.
// Returns the bytes of the header block written (all of them before any
// body byte moves the cursor on), or -1 on failure.
int send_head_and_body_no_wait(send_cursor &c, std::string_view head, int body_left);

// Waits until the client's socket takes bytes again; false when it failed,
// closed, or took none for the cursor's idle_limit_s (said in the log line
// of `who`).
bool wait_writable(const send_cursor &c, const char *who);

}  // namespace quib::engine
