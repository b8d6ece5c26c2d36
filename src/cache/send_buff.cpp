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
#include "quib/log.h"
#include "util/raii.h"

namespace {

using quib::engine::chain_cursor;
using quib::FileArea;

constexpr int kBandwidthSlice = 512;
constexpr int kMaxIov = 64;
constexpr int kMaxWrite = 256 * 1024;

// Bytes of the object that may be consumed from position `sent`: what the
// loader has published so far.  Without an object, the chain is complete.
int published_left(mem_obj *obj, int sent) {
    if (!obj) return INT_MAX;
    quib::MutexGuard g(obj->state_lock);
    return obj->size - sent;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// write_from for a cursor inside a file-backed area: the head goes first,
// held back for the body (MSG_MORE), then the body's pages with sendfile.
int write_from_area(int so, chain_cursor &c, int want, const FileArea &area, const char *head,
                    int head_len) {
    int done = 0;
    if (head_len > 0) {
        const ssize_t h = send(so, head, static_cast<size_t>(head_len), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (h < 0) return would_block(errno) ? 0 : -1;
        if (h < head_len) return static_cast<int>(h);
        done = head_len;
    }
    const int n = c.contiguous() < want ? c.contiguous() : want;
    const ssize_t w = quib::send_from_area(so, area, static_cast<size_t>(c.data() - area.data()),
                                           static_cast<size_t>(n));
    if (w > 0) return done + static_cast<int>(w);
    if (w == 0) {
        my_xlog(LOG_HTTP, "send_data_from_buff_no_wait(): EWOULDBLOCK.\n");
        return done;
    }
    // The head went out; the failure shows at the next write.
    return done > 0 ? done : -1;
}

// One non-blocking write of up to `want` bytes from the cursor, after the
// `head_len` bytes of `head` when there are any; > 0 bytes written (head
// included), 0 would block, -1 failure (errno set).
int write_from(int so, chain_cursor c, int want, bool single_buffer, const mapped_body *file,
               const char *head = nullptr, int head_len = 0) {
    if (c.contiguous() > 0)
        if (const FileArea *area = quib::engine::area_at(file, c.data()))
            return write_from_area(so, c, want, *area, head, head_len);
    iovec iov[kMaxIov];
    int count = 0, total = 0;
    if (head_len > 0) {
        iov[0].iov_base = const_cast<char *>(head);
        iov[0].iov_len = static_cast<size_t>(head_len);
        count = 1;
        want += head_len;
        total = head_len;
    }
    while (count < kMaxIov && total < want) {
        const int n = c.contiguous();
        if (n <= 0) break;
        const int take = n < want - total ? n : want - total;
        iov[count].iov_base = const_cast<char *>(c.data());
        iov[count].iov_len = static_cast<size_t>(take);
        ++count;
        total += take;
        c.advance(take);
        if (single_buffer) break;
    }
    if (total == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t w = sendmsg(so, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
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

// Moves the caller's position by n bytes written.
void commit(chain_cursor &c, int n, buff **b, int *off, int *sent) {
    while (n > 0) {
        const int in_buf = c.contiguous();
        const int take = in_buf < n ? in_buf : n;
        if (take <= 0) break;
        c.advance(take);
        n -= take;
    }
    *sent += c.consumed();
    *b = c.buffer();
    *off = c.offset();
}

int send_plain(int so, int max, buff **b, int *off, int *sent, int flags, mem_obj *obj,
               const mapped_body *file) {
    const bool bandwidth = flags & SEND_BANDWIDTH;
    for (;;) {
        int left = published_left(obj, *sent);
        if (max != -1 && max < left) left = max;
        if (left <= 0) return 0;
        const int want = bandwidth ? (left < kBandwidthSlice ? left : kBandwidthSlice)
                                   : (left < kMaxWrite ? left : kMaxWrite);
        chain_cursor c(*b, *off, want);
        if (c.contiguous() <= 0) {
            // Nothing readable here: leave the position on the newest buffer.
            *b = c.buffer();
            *off = c.offset();
            return 0;
        }
        const int w = write_from(so, c, want, bandwidth, file);
        if (w <= 0) return w;
        commit(c, w, b, off, sent);
        if (max != -1) max -= w;
        if (bandwidth || w < want) return 0;
    }
}

int send_chunks(int so, int max, buff **b, int *off, int *sent, int *chunk_left, int flags,
                mem_obj *obj, const mapped_body *file) {
    const bool bandwidth = flags & SEND_BANDWIDTH;
    for (;;) {
        if (*chunk_left < 0) return 0;
        const int left = published_left(obj, *sent);
        if (left <= 0) return 0;
        chain_cursor c(*b, *off, left);
        if (*chunk_left == 0) {
            char line[quib::engine::kMaxChunkLine + 1];
            const long size = quib::engine::read_chunk_size_line(c, line);
            if (size == quib::engine::kChunkNeedMore) return 0;  // position unchanged
            if (size == quib::engine::kChunkBadLine) {
                my_xlog(LOG_HTTP, "send_data_from_buff_no_wait(): No cs in chunk line.\n");
                return -1;
            }
            my_xlog(LOG_HTTP | LOG_DBG, "send_data_from_buff_no_wait(): Got chunk size: %s\n", line);
            *sent += c.consumed();
            *b = c.buffer();
            *off = c.offset();
            if (size == 0) {
                *chunk_left = -1;
                return 0;
            }
            my_xlog(LOG_HTTP | LOG_DBG, "send_data_from_buff_no_wait(): Got chunk size: %d\n",
                    static_cast<int>(size));
            *chunk_left = static_cast<int>(size);
            continue;
        }
        int want = *chunk_left < left ? *chunk_left : left;
        if (max != -1 && max < want) want = max;
        if (want <= 0) return 0;
        if (bandwidth && want > kBandwidthSlice) want = kBandwidthSlice;
        if (!bandwidth && want > kMaxWrite) want = kMaxWrite;
        chain_cursor span(*b, *off, want);
        if (span.contiguous() <= 0) return 0;
        const int w = write_from(so, span, want, bandwidth, file);
        if (w <= 0) return w;
        commit(span, w, b, off, sent);
        *chunk_left -= w;
        if (max != -1) max -= w;
        if (bandwidth && *chunk_left > 0) return 0;
        if (w < want) return 0;
    }
}

}  // namespace

extern "C" int send_data_from_buff_no_wait(int so, int max, buff **b, int *off, int *sent,
                                           int *chunk_left, int flags, mem_obj *obj,
                                           request *, const mapped_body *file) {
    if (!b || !*b || !off || !sent) return -1;
    if (flags & SEND_DECODE_CHUNKS) {
        if (!chunk_left) {
            my_xlog(LOG_SEVERE, "send_data_from_buff_no_wait(): Check yourself: sending chunked in "
                                "send_data_from_buff.\n");
            return -1;
        }
        return send_chunks(so, max, b, off, sent, chunk_left, flags, obj, file);
    }
    return send_plain(so, max, b, off, sent, flags, obj, file);
}

extern "C" int send_head_and_body_no_wait(int so, const char *head, int head_len, buff **b, int *off,
                                          int *sent, int body_left, const mapped_body *file) {
    if (!head || head_len <= 0 || !b || !*b || !off || !sent) return -1;
    const int want = body_left < kMaxWrite ? body_left : kMaxWrite;
    chain_cursor c(*b, *off, want);
    const int w = write_from(so, c, want, false, file, head, head_len);
    if (w <= head_len) return w;
    commit(c, w - head_len, b, off, sent);
    return head_len;
}
