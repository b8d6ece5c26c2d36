// Writing from a position in an object's buffer chain as far as the client
// socket takes it without blocking, optionally decoding a chunked body.  The
// chain is shared by every client of the object and never copied: plain
// data goes out with writev straight from the buffers, or with sendfile
// from a body's file-backed area, whose pages the socket then takes as they
// are.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>

#include "cache/chain_cursor.h"
#include "cache/engine.h"
#include "cache/mapped_body.h"
#include "cache/send_cursor.h"
#include "quib/log.h"
#include "util/raii.h"

namespace {

using quib::engine::chain_cursor;
using quib::engine::send_cursor;
using quib::FileArea;

constexpr int kBandwidthSlice = 512;
constexpr int kMaxIov = 64;
constexpr int kMaxWrite = 256 * 1024;

// Bytes of the object that may be consumed from the cursor: what the
// loader has published so far.  Without an object, or once it is ready,
// the chain is complete.
int published_left(const send_cursor &c) {
    if (!c.obj || c.published) return INT_MAX;
    quib::MutexGuard g(c.obj->state_lock);
    return c.obj->size - c.sent;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }


// The answer's header block ahead of a body that follows (MSG_MORE): the
// bytes of it written, 0 would block, -1 failure.
int write_head(int so, std::string_view head) {
    const ssize_t h = send(so, head.data(), head.size(), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (h < 0) return would_block(errno) ? 0 : -1;
    return static_cast<int>(h);
}

// The span's bytes inside a file-backed area, with sendfile: > 0 written,
// 0 would block, -1 failure.
int write_area(const send_cursor &c, chain_cursor &span, const FileArea &area) {
    const int n = span.contiguous();
    const ssize_t w = quib::send_from_area(c.so, area, static_cast<size_t>(span.data() - area.data()),
                                           static_cast<size_t>(n));
    if (w > 0) return static_cast<int>(w);
    if (w == 0) {
        my_xlog(LOG_HTTP, "send_data_from_buff_no_wait(): EWOULDBLOCK.\n");
        return 0;
    }
    return -1;
}

// The span's bytes (bounded by the span) with writev, after the header
// block when there is one.
int write_iov(const send_cursor &c, chain_cursor span, std::string_view head) {
    iovec iov[kMaxIov];
    int count = 0, total = 0;
    if (!head.empty()) {
        iov[0].iov_base = const_cast<char *>(head.data());
        iov[0].iov_len = head.size();
        count = 1;
        total = static_cast<int>(head.size());
    }
    const bool single_buffer = c.flags & SEND_BANDWIDTH;
    while (count < kMaxIov) {
        const int n = span.contiguous();
        if (n <= 0) break;
        iov[count].iov_base = const_cast<char *>(span.data());
        iov[count].iov_len = static_cast<size_t>(n);
        ++count;
        total += n;
        span.advance(n);
        if (single_buffer) break;
    }
    if (total == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t w = sendmsg(c.so, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
        if (would_block(errno)) {
            my_xlog(LOG_HTTP, "send_data_from_buff_no_wait(): EWOULDBLOCK.\n");
            return 0;
        }
        return -1;
    }
    if (w == 0) return -1;
    return static_cast<int>(w);
}

// One non-blocking write of the span (a copy of the cursor's position,
// bounded to what may go), after `head` when it is given; > 0 bytes
// written (head included), 0 would block, -1 failure (errno set).  A span
// inside a file-backed area leaves with sendfile: the head goes first, held
// back for the body.
int write_from(const send_cursor &c, chain_cursor span, std::string_view head = {}) {
    if (span.contiguous() > 0)
        if (const FileArea *area = quib::engine::area_at(c.file, span.data())) {
            const int h = head.empty() ? 0 : write_head(c.so, head);
            if (h < static_cast<int>(head.size())) return h;
            const int w = write_area(c, span, *area);
            // The head went out; a failure shows at the next write.
            if (w >= 0) return h + w;
            return h > 0 ? h : -1;
        }
    return write_iov(c, span, head);
}

// Sets the cursor's position to the span's, past the bytes it consumed.
void move_to(send_cursor &c, const chain_cursor &span) {
    c.sent += span.consumed();
    c.b = span.buffer();
    c.off = span.offset();
}

// Moves the cursor by n bytes written from the span.
void commit(send_cursor &c, chain_cursor &span, int n) {
    c.written += n;
    if (c.left != -1) c.left -= n;
    while (n > 0) {
        const int in_buf = span.contiguous();
        const int take = in_buf < n ? in_buf : n;
        if (take <= 0) break;
        span.advance(take);
        n -= take;
    }
    move_to(c, span);
}

// How much one write may take of `left` bytes: a slice when the client is
// paced, else a large write.
int write_size(const send_cursor &c, int left) {
    const int most = c.flags & SEND_BANDWIDTH ? kBandwidthSlice : kMaxWrite;
    return left < most ? left : most;
}

int send_plain(send_cursor &c) {
    const bool bandwidth = c.flags & SEND_BANDWIDTH;
    for (;;) {
        int left = published_left(c);
        if (c.left != -1 && c.left < left) left = c.left;
        if (left <= 0) return 0;
        const int want = write_size(c, left);
        chain_cursor span(c.b, c.off, want);
        if (span.contiguous() <= 0) {
            // Nothing readable here: leave the position on the newest buffer.
            c.b = span.buffer();
            c.off = span.offset();
            return 0;
        }
        const int w = write_from(c, span);
        if (w <= 0) return w;
        commit(c, span, w);
        if (bandwidth || w < want) return 0;
    }
}

// Reads the chunk-size line at the cursor, of the `left` published bytes:
// 1 when a chunk's data follows, 0 when the line is not complete yet or was
// the last chunk's (chunk_left -1), -1 for a broken line.
int read_chunk_size(send_cursor &c, int left) {
    chain_cursor span(c.b, c.off, left);
    char line[quib::engine::kMaxChunkLine + 1];
    const long size = quib::engine::read_chunk_size_line(span, line);
    if (size == quib::engine::kChunkNeedMore) return 0;  // position unchanged
    if (size == quib::engine::kChunkBadLine) {
        my_xlog(LOG_HTTP, "send_data_from_buff_no_wait(): No cs in chunk line.\n");
        return -1;
    }
    my_xlog(LOG_HTTP | LOG_DBG, "send_data_from_buff_no_wait(): Got chunk size: %s\n", line);
    move_to(c, span);
    if (size == 0) {
        c.chunk_left = -1;
        return 0;
    }
    my_xlog(LOG_HTTP | LOG_DBG, "send_data_from_buff_no_wait(): Got chunk size: %d\n",
            static_cast<int>(size));
    c.chunk_left = static_cast<int>(size);
    return 1;
}

int send_chunks(send_cursor &c) {
    const bool bandwidth = c.flags & SEND_BANDWIDTH;
    for (;;) {
        if (c.chunk_left < 0) return 0;
        const int left = published_left(c);
        if (left <= 0) return 0;
        if (c.chunk_left == 0) {
            const int rc = read_chunk_size(c, left);
            if (rc <= 0) return rc;
            continue;
        }
        int want = c.chunk_left < left ? c.chunk_left : left;
        if (c.left != -1 && c.left < want) want = c.left;
        if (want <= 0) return 0;
        want = write_size(c, want);
        chain_cursor span(c.b, c.off, want);
        if (span.contiguous() <= 0) return 0;
        const int w = write_from(c, span);
        if (w <= 0) return w;
        commit(c, span, w);
        c.chunk_left -= w;
        if (bandwidth && c.chunk_left > 0) return 0;
        if (w < want) return 0;
    }
}

}  // namespace

namespace quib::engine {

int send_data_from_buff_no_wait(send_cursor &c) {
    c.written = 0;
    if (!c.b) return -1;
    c.file = c.obj ? c.obj->mapped_body : nullptr;
    return c.flags & SEND_DECODE_CHUNKS ? send_chunks(c) : send_plain(c);
}

int send_head_and_body_no_wait(send_cursor &c, std::string_view head, int body_left) {
    c.written = 0;
    if (head.empty() || !c.b) return -1;
    c.file = c.obj ? c.obj->mapped_body : nullptr;
    const int head_len = static_cast<int>(head.size());
    chain_cursor span(c.b, c.off, body_left < kMaxWrite ? body_left : kMaxWrite);
    const int w = write_from(c, span, head);
    if (w <= head_len) return w;
    commit(c, span, w - head_len);
    return head_len;
}

}  // namespace quib::engine
