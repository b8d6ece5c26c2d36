// The reading part of the client session.
#include "http/request_reader.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "quib/log.h"
#include "quib/util.h"

namespace quib {

namespace {

constexpr int kInitialSize = 1500;
constexpr int kGrowStep = 64;
constexpr int kReadLog = LOG_DBG | LOG_FTP | LOG_HTTP;

// Bytes that are there already are taken without a poll: a kept-alive
// client's next request usually is.
// -3: no_wait and nothing there.
constexpr int kNothingYet = -3;
// Both modes try a non-blocking recv first. With no_wait its result is final, so 0 means the
// client closed. Otherwise a 0 or any error falls through to readt, which waits up to wait_seconds
// and whose result, -2 for a timeout included, is passed on.
int read_some(int so, char *buf, int len, const ReadLimits &limits) {
    const ssize_t got = recv(so, buf, static_cast<size_t>(len), MSG_DONTWAIT);
    if (got >= 0) {
        if (got > 0 || limits.no_wait) return static_cast<int>(got);
    } else if (limits.no_wait) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kNothingYet : -1;
    }
    return readt(so, buf, len, limits.wait_seconds);
}

}  // namespace

RequestBuffer::~RequestBuffer() { xfree(data_); }

// Call it on a buffer that holds no block yet: data_ is overwritten without being freed.
bool RequestBuffer::allocate() {
    data_ = static_cast<char *>(xmalloc(kInitialSize, "run_client(): 1"));
    if (!data_) return false;
    size_ = kInitialSize;
    used_ = 0;
    data_[0] = 0;
    return true;
}

// Keeps at least one free byte for the next read. With size_ 1500 and used_ 1499 nothing is free,
// so the block becomes 1564 and 64 bytes are free. On failure the old block and its contents stay
// valid.
bool RequestBuffer::grow_if_full() {
    if (free_space() > 0) return true;
    auto *bigger = static_cast<char *>(xmalloc(size_ + kGrowStep, "run_client(): 2"));
    if (!bigger) return false;
    // The extra byte carries the terminator along.
    std::memcpy(bigger, data_, static_cast<size_t>(used_) + 1);
    xfree(data_);
    data_ = bigger;
    size_ += kGrowStep;
    return true;
}

bool RequestBuffer::append(const char *data, int n) {
    if (n <= 0) return true;
    if (free_space() < n) {
        // Works without allocate() too: with size_ 0 free_space() is -1, so 10 bytes get a block
        // of 11. That leaves nothing free, and the closing grow_if_full() makes it 75.
        const int size = used_ + n + 1;
        auto *bigger = static_cast<char *>(xmalloc(size, "run_client(): 3"));
        if (!bigger) return false;
        if (data_) std::memcpy(bigger, data_, static_cast<size_t>(used_));
        xfree(data_);
        data_ = bigger;
        size_ = size;
    }
    std::memcpy(data_ + used_, data, static_cast<size_t>(n));
    commit(n);
    return grow_if_full();
}

// n must not exceed free_space(), or the terminator lands past the block.
void RequestBuffer::commit(int n) {
    used_ += n;
    data_[used_] = 0;
}

namespace {

// Where the header block ends: check_headers leaves `checked` just after
// it, or, with a body, puts everything after it into rq->data.
int header_block_end(request *rq, const RequestBuffer &buf, int checked) {
    if (!rq->data) return checked;
    int body = 0;
    for (buff *b = rq->data; b; b = b->next) body += b->used;
    // The body bytes are the tail of the buffer: with 700 used and 200 in rq->data, the header
    // block ends at 500.
    return buf.used() - body;
}

}  // namespace

ReadResult read_request(int so, request *rq, RequestBuffer &buf, time_t started,
                        const ReadLimits &limits, int *header_end) {
    int checked = 0;
    // If the leftover bytes already hold a whole head, the loop is skipped and the socket is not
    // touched.
    if (buf.used() > 0 && check_headers(rq, buf.data(), buf.data() + buf.used(), &checked, so) != 0) {
        my_xlog(kReadLog, "run_client(): Failed to check headers.\n");
        return ReadResult::BadRequest;
    }
    while (!rq->headers_done) {
        // free_space() must be above 0 here: a read of length 0 would return 0 and pass for a
        // closed connection.
        int got = read_some(so, buf.free_part(), buf.free_space(), limits);
        if (got == kNothingYet) return ReadResult::Incomplete;
        if (got == 0) {
            my_xlog(kReadLog, "run_client(): Client closed connection.\n");
            return ReadResult::Closed;
        }
        if (got == -2) {
            my_xlog(kReadLog, "Read client input timeout.\n");
            // One timed-out wait is not fatal; the loop waits again until the total is exceeded.
            if (server_time(nullptr) - started > limits.total_seconds) {
                my_xlog(kReadLog, "run_client(): Client send too slow.\n");
                return ReadResult::TooSlow;
            }
            continue;
        }
        if (got < 0) {
            my_xlog(kReadLog, "run_client(): Failed to read from client.\n");
            return ReadResult::Failed;
        }
        buf.commit(got);
        // A client trickling bytes just inside each wait still has only the
        // total time for its whole request.
        if (server_time(nullptr) - started > limits.total_seconds) {
            my_xlog(kReadLog, "run_client(): Client send too slow.\n");
            return ReadResult::TooSlow;
        }
        if (!buf.grow_if_full()) {
            my_xlog(LOG_SEVERE, "run_client(): No mem to read request.\n");
            return ReadResult::NoMemory;
        }
        // The pointers are taken afresh because growing may have moved the block; checked is an
        // offset and stays valid.
        if (check_headers(rq, buf.data(), buf.data() + buf.used(), &checked, so) != 0) {
            my_xlog(kReadLog, "run_client(): Failed to check headers.\n");
            return ReadResult::BadRequest;
        }
        // A header block that never ends must not take all memory.
        if (!rq->headers_done && buf.used() >= limits.max_bytes) {
            my_xlog(kReadLog, "run_client(): Request header too large.\n");
            return ReadResult::TooLarge;
        }
    }
    if (header_end) *header_end = header_block_end(rq, buf, checked);
    return ReadResult::Done;
}

}  // namespace quib
