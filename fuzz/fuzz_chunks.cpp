// Chunked bodies from an origin, in random buffer pieces: the decoded length
// of a complete body, and the decoding sender over a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cache/chain_cursor.h"
#include "cache/engine.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    uint32_t seed = in.byte() | in.byte() << 8 | in.byte() << 16;
    std::string body = in.rest();
    if (body.empty()) return 0;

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
    if (!head) return 0;
    (void)quib::engine::chunked_body_length(head);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        free_chain(head);
        return 0;
    }
    buff *b = head;
    int off = 0, sent = 0, chunk_left = 0;
    char sink[65536];
    for (int i = 0; i < 1000; ++i) {
        const int before = sent;
        if (send_data_from_buff_no_wait(sv[0], -1, &b, &off, &sent, &chunk_left, SEND_DECODE_CHUNKS,
                                        nullptr, nullptr) != 0)
            break;
        while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (sent == before || chunk_left < 0) break;
    }
    close(sv[0]);
    close(sv[1]);
    free_chain(head);
    return 0;
}
