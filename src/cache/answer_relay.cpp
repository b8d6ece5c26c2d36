#include "cache/answer_relay.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "cache/client_conn.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/pacing.h"

namespace quib::engine {

namespace {

// Large slices keep a big download at a few system calls per megabyte;
// groups with bandwidth limits get small ones so pacing stays smooth.
constexpr int kSlice = 256 * 1024;
constexpr int kBandwidthSlice = 512;
// Room in front of the data for a chunk-size line, and after it for CRLF.
constexpr int kChunkHead = 16;
constexpr int kChunkTail = 2;

}  // namespace

bool relay_answer_body(int client_so, int server_so, request *rq, const body_relay &how) {
    const int slice = (rq && (rq->flags & RQ_HAS_BANDWIDTH)) ? kBandwidthSlice : kSlice;
    std::unique_ptr<char[]> room(new char[kChunkHead + kSlice + kChunkTail]);
    char *data = room.get() + kChunkHead;
    long long left = how.chunks ? -1 : how.left;
    using Status = ChunkedDecoder::Status;
    for (unsigned round = 0; left != 0 && !(how.chunks && how.chunks->status() == Status::Done); ++round) {
        const int want = left < 0 || left > slice ? slice : static_cast<int>(left);
        int n = readt(server_so, data, want, kIoTimeout);
        if (n == 0 && left < 0 && !how.chunks) break;  // the server's close ends a body of unknown length
        if (n <= 0) return false;
        if (how.chunks) {
            // Whatever follows the last chunk is not part of this answer.
            size_t used = 0;
            if (how.chunks->feed(std::string_view(data, static_cast<size_t>(n)), used) == Status::Invalid)
                return false;
            n = static_cast<int>(used);
        }
        if (left > 0) left -= n;
        if (rq) {
            rq->received += n;
            rq->doc_received += n;
        }
        if (how.chunk) {
            char head[kChunkHead];
            const int h = std::snprintf(head, sizeof head, "%x\r\n", n);
            std::memcpy(data - h, head, static_cast<size_t>(h));
            std::memcpy(data + n, "\r\n", kChunkTail);
            if (writet(client_so, data - h, h + n + kChunkTail, kIoTimeout) < 0) return false;
        } else if (writet(client_so, data, n, kIoTimeout) < 0) {
            return false;
        }
        if (rq) rq->sent += n;
        account_sent(rq, n);
        throttle_client(rq, round);
    }
    if (how.chunk && writet(client_so, "0\r\n\r\n", 5, kIoTimeout) < 0) return false;
    return true;
}

}  // namespace quib::engine
