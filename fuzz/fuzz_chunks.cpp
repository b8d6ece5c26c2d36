// Chunked bodies from an origin, in random buffer pieces: the decoding
// sender over a socket pair gives the same bytes however the body was split,
// and for a complete body as many as its decoded length says.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cache/chain_cursor.h"
#include "cache/chunked_framing.h"
#include "cache/engine.h"
#include "cache/send_cursor.h"
#include "fuzz_util.h"

namespace {

struct Decoded {
    long long length = -1;   // chunked_body_length
    int rc = 0;              // last sender result
    int chunk_left = 0;
    std::string bytes;
};

Decoded decode(const std::string &body, uint32_t seed) {
    Decoded d;
    buff *head = nullptr, *tail = nullptr;
    size_t pos = 0;
    for (size_t n : quib_fuzz::pieces(seed, body.size())) {
        buff *b = alloc_buff(static_cast<int>(n) + 1);
        if (!b) break;
        attach_data(body.data() + pos, static_cast<int>(n), b);
        pos += n;
        if (tail) tail->next = b; else head = b;
        tail = b;
    }
    if (!head) return d;
    d.length = quib::engine::chunked_body_length(head);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        free_chain(head);
        return d;
    }
    quib::engine::send_cursor c;
    c.so = sv[0];
    c.b = head;
    c.flags = SEND_DECODE_CHUNKS;
    char sink[65536];
    for (int i = 0; i < 10000; ++i) {
        const int before = c.sent;
        d.rc = quib::engine::send_data_from_buff_no_wait(c);
        d.chunk_left = c.chunk_left;
        for (ssize_t got; (got = recv(sv[1], sink, sizeof sink, MSG_DONTWAIT)) > 0;)
            d.bytes.append(sink, static_cast<size_t>(got));
        if (d.rc != 0 || c.sent == before || d.chunk_left < 0) break;
    }
    close(sv[0]);
    close(sv[1]);
    free_chain(head);
    return d;
}

// Where the framing says a chunked body ends, fed in pieces: the same end,
// the same data and the same verdict however it is split; a body that ends
// is a complete body for the sender's decoder too.
struct Framed {
    quib::ChunkedDecoder::Status status = quib::ChunkedDecoder::Status::NeedMore;
    size_t consumed = 0;
    std::string data;
};

Framed frame(const std::string &body, uint32_t seed) {
    quib::ChunkedDecoder d;
    Framed f;
    size_t pos = 0;
    for (size_t n : quib_fuzz::pieces(seed, body.size())) {
        size_t used = 0;
        f.status = d.feed(std::string_view(body).substr(pos, n), used, &f.data);
        f.consumed += used;
        pos += n;
        if (f.status != quib::ChunkedDecoder::Status::NeedMore) break;
    }
    if (d.decoded() != f.data.size()) std::abort();
    return f;
}

void check_framing(const std::string &body, uint32_t seed, const Decoded &whole) {
    const Framed a = frame(body, 0), b = frame(body, seed);
    if (a.status != b.status || a.data != b.data) std::abort();
    if (a.status == quib::ChunkedDecoder::Status::NeedMore) return;
    if (a.consumed != b.consumed || a.consumed > body.size()) std::abort();
    if (a.status == quib::ChunkedDecoder::Status::Done &&
        (whole.length < 0 || static_cast<size_t>(whole.length) != a.data.size()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    uint32_t seed = in.byte() | in.byte() << 8 | in.byte() << 16 | 1u << 24;
    std::string body = in.rest();
    if (body.empty() || body.size() > 60000) return 0;   // within one socket pair's buffer
    Decoded whole = decode(body, 0);
    Decoded split = decode(body, seed);
    if (whole.length != split.length) std::abort();
    check_framing(body, seed, whole);
    // A complete body decodes to its length, in any pieces.
    if (whole.length >= 0 && whole.chunk_left < 0 &&
        (static_cast<long long>(whole.bytes.size()) != whole.length || split.bytes != whole.bytes))
        std::abort();
    return 0;
}
