/*
 * Reads a request's body to its end, so that rq->data holds the body alone. One of two readers is
 * chosen by RQ_HAS_CHUNKED_BODY; both begin with the bytes that came with the header block, take
 * the rest from the socket through one helper that keeps the time limits, and gather the body in a
 * local string. The buffer chain is swapped only once the body is complete, so a read that ends
 * early leaves the request unchanged.
 */
#include "http/request_body.h"

#include <strings.h>

#include <string>
#include <string_view>

#include "cache/chunked_framing.h"
#include "quib/log.h"
#include "quib/util.h"

namespace quib {
namespace {

constexpr int kReadLog = LOG_DBG | LOG_HTTP;
constexpr int kSlice = 16384;

// One read within the limits: > 0 bytes, or the result that ends the body.
struct Chunk {
    int n = 0;
    BodyResult end = BodyResult::Done;
};

// The total time is checked before each wait, so a silent client can overrun it by one wait: with
// 600 and 100 seconds it is dropped by about 700.
Chunk read_some(int so, char *buf, int len, time_t started, const BodyLimits &limits) {
    for (;;) {
        if (server_time(nullptr) - started > limits.total_seconds) {
            my_xlog(kReadLog, "read_request_body(): Client sends too slowly.\n");
            return {0, BodyResult::TooSlow};
        }
        const int got = readt(so, buf, len, limits.wait_seconds);
        if (got > 0) return {got, BodyResult::Done};
        if (got == -2) continue;
        my_xlog(kReadLog, "read_request_body(): %s.\n",
                got == 0 ? "Client closed connection" : "Failed to read from client");
        return {0, got == 0 ? BodyResult::Closed : BodyResult::Failed};
    }
}

// The bytes that came with the header block.
std::string received_part(const request *rq) {
    std::string bytes;
    for (const buff *b = rq->data; b; b = b->next)
        if (b->used > 0) bytes.append(b->data, static_cast<size_t>(b->used));
    return bytes;
}

bool replace_data(request *rq, std::string_view body) {
    buff *b = alloc_buff(static_cast<int>(body.size()) + 1);
    if (!b) return false;
    if (!body.empty() && attach_data(body.data(), static_cast<int>(body.size()), b) != 0) {
        free_chain(b);
        return false;
    }
    // The old chain goes only after the copy has succeeded; on failure rq->data still holds what
    // it did.
    free_chain(rq->data);
    rq->data = b;
    return true;
}

// The header list of a body that now has a length.
bool frame_by_length(request *rq, size_t length) {
    // p is the link leading to the current pair, so the first pair is unlinked like a later one,
    // and repeated headers are all removed.
    for (av **p = &rq->av_pairs; *p;) {
        av *a = *p;
        if (a->attr && strcasecmp(a->attr, "Transfer-Encoding:") == 0) {
            *p = a->next;
            // Cut off first, or freeing this pair would free the pairs after it too.
            a->next = nullptr;
            free_av_list(a);
        } else {
            p = &a->next;
        }
    }
    const std::string value = std::to_string(length);
    return put_av_pair(&rq->av_pairs, "Content-Length:", value.c_str()) == 0;
}

BodyResult read_chunked(int so, request *rq, time_t started, const BodyLimits &limits,
                        std::string *rest) {
    ChunkedDecoder decoder;
    std::string body;
    std::string input = received_part(rq);
    char buf[kSlice];
    for (;;) {
        size_t used = 0;
        const auto status = decoder.feed(input, used, &body);
        // Checked before the status, so a body that ends within this piece is still refused when
        // too large.
        if (body.size() > static_cast<size_t>(limits.max_bytes)) return BodyResult::TooLarge;
        if (status == ChunkedDecoder::Status::Invalid) return BodyResult::Invalid;
        if (status == ChunkedDecoder::Status::Done) {
            // used counts within the current input only: of 100 bytes with 80 used, rest gets the
            // last 20.
            if (rest) rest->assign(input, used, std::string::npos);
            break;
        }
        const Chunk c = read_some(so, buf, sizeof buf, started, limits);
        if (c.n <= 0) return c.end;
        input.assign(buf, static_cast<size_t>(c.n));
    }
    if (!replace_data(rq, body) || !frame_by_length(rq, body.size())) return BodyResult::NoMemory;
    rq->content_length = static_cast<int>(body.size());
    rq->leave_to_read = 0;
    rq->flags = (rq->flags | RQ_HAS_CONTENT_LEN) & ~RQ_HAS_CHUNKED_BODY;
    return BodyResult::Done;
}

BodyResult read_counted(int so, request *rq, time_t started, const BodyLimits &limits) {
    if (rq->content_length > limits.max_bytes) return BodyResult::TooLarge;
    const size_t want = rq->content_length > 0 ? static_cast<size_t>(rq->content_length) : 0;
    std::string body = received_part(rq);
    if (body.size() > want) body.resize(want);  // what follows is not this request's
    char buf[kSlice];
    while (body.size() < want) {
        // Asking for no more than is missing leaves a following request in the socket: 17000 bytes
        // left are read as at most 16384, then the remainder.
        const size_t left = want - body.size();
        const Chunk c = read_some(so, buf, left < sizeof buf ? static_cast<int>(left) : kSlice,
                                  started, limits);
        if (c.n <= 0) return c.end;
        body.append(buf, static_cast<size_t>(c.n));
    }
    if (!replace_data(rq, body)) return BodyResult::NoMemory;
    rq->leave_to_read = 0;
    return BodyResult::Done;
}

}  // namespace

BodyResult read_request_body(int so, request *rq, time_t started, const BodyLimits &limits,
                             std::string *rest) {
    if (rq->flags & RQ_HAS_CHUNKED_BODY) return read_chunked(so, rq, started, limits, rest);
    return read_counted(so, rq, started, limits);
}

}  // namespace quib
