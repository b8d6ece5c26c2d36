// Serving a memory object to one client while another thread may still be
// loading it: wait on the object's state, write the headers rewritten for
// this client, then feed the shared body chain to the socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include "cache/answer_framing.h"
#include "cache/chain_cursor.h"
#include "cache/client_headers.h"
#include "cache/c_boundary.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/mapped_body.h"
#include "cache/obj_flags.h"
#include "cache/pacing.h"
#include "cache/parked_send.h"
#include "cache/pieces.h"
#include "cache/serve_range.h"
#include "config/current.h"
#include "modules/registry.h"
#include "quib/log.h"
#include "util/non_blocking.h"
#include "util/raii.h"
#include "util/abi_records.h"

namespace {

constexpr int kWaitSeconds = 300;

struct snapshot {
    int state;
    int size;
};

// Waits until the object has more than `seen` bytes or is ready (or, before
// the headers, until it has them).  false after 300 s or a failed wait.
bool wait_for_data(mem_obj *obj, int seen, snapshot &now) {
    // A reader follows the object its loader fills on another thread.
    QUIB_CHECK_RECORD(obj);
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kWaitSeconds;
    quib::MutexGuard g(obj->state_lock);
    for (;;) {
        if (obj->state == STATE_READY || (obj->state == STATE_HEADERS && obj->size > seen)) {
            now = {obj->state, obj->size};
            return true;
        }
        const int rc = pthread_cond_timedwait(&obj->state_cond, &obj->state_lock, &deadline);
        if (rc != 0) {
            my_xlog(LOG_SEVERE, "send_data_from_obj(): cond_timedwait: %d in state %d\n", rc,
                    obj->state);
            return false;
        }
    }
}

// A client may take as long as it likes over the whole answer while bytes
// move; one that takes none for send_timeout holds its thread for nothing.
bool wait_writable(int so, const request *rq) {
    pollfd p{so, POLLOUT, 0};
    const int limit = quib::cfg().send_timeout;
    for (;;) {
        const int rc = poll(&p, 1, limit * 1000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0)
            my_xlog(LOG_NOTICE | LOG_HTTP,
                    "send_data_from_obj(): Client took no byte for %d s, cut after %lld bytes.\n", limit,
                    static_cast<long long>(rq->sent));
        return rc > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
    }
}

// Where the body starts for this client: (buffer, offset) and the object
// position `sent`.  false when there is nothing to send.
struct position {
    buff *b = nullptr;
    int off = 0;
    int sent = 0;
};

bool body_position(mem_obj *obj, const quib::engine::range_plan *range, position &pos) {
    buff *body = obj->container ? obj->container->next : nullptr;
    pos.sent = obj->container ? obj->container->used : 0;
    if (!body) return false;
    if (!range) {
        pos.b = body;
        return true;
    }
    if (range->length <= 0) return false;
    int skipped = 0;
    buff *b = body;
    while (b && skipped + b->used <= range->chain_start) {
        skipped += b->used;
        if (!b->next) break;
        b = b->next;
    }
    if (skipped + b->used <= range->chain_start) {
        my_xlog(LOG_SEVERE,
                "send_data_from_obj(): Something is wrong with partial content: sended = %d, "
                "osize = %d\n",
                pos.sent + skipped, obj->size);
        return false;
    }
    pos.b = b;
    pos.off = range->chain_start - skipped;
    pos.sent += range->chain_start;
    return true;
}

// Writes the header block.  When the body follows at once, the block is
// held back for it (MSG_MORE), so a small answer leaves in one segment
// instead of two and the client wakes once.
bool write_header_block(int so, const std::string &block, bool body_follows) {
    size_t done = 0;
    if (body_follows) {
        const ssize_t n = send(so, block.data(), block.size(), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (n > 0) done = static_cast<size_t>(n);
    }
    if (done == block.size()) return true;
    return writet(so, block.data() + done, static_cast<int>(block.size() - done), kWaitSeconds) >= 0;
}

// The header block and as much of a ready body as the socket takes, in one
// write; should the socket take less than the block, the rest of it goes
// out waiting and the body follows in the sending loop.
bool write_head_with_body(int so, const std::string &block, position &pos, int size, request *rq,
                          const mapped_body *file) {
    const int before = pos.sent;
    const int head = send_head_and_body_no_wait(so, block.data(), static_cast<int>(block.size()), &pos.b,
                                                &pos.off, &pos.sent, size - pos.sent,
                                                file);
    if (head < 0) return false;
    if (static_cast<size_t>(head) < block.size() &&
        writet(so, block.data() + head, static_cast<int>(block.size()) - head, kWaitSeconds) < 0)
        return false;
    const int moved = pos.sent - before;
    if (moved > 0) {
        quib::engine::account_sent(rq, moved);
        rq->sent += moved;
    }
    return true;
}

int body_total(mem_obj *obj) {
    int total = 0;
    for (buff *b = obj->container ? obj->container->next : nullptr; b; b = b->next) total += b->used;
    return total;
}

// The body went out whole once the sender reached the end of a ready
// object: a declared length or a chunked body must be complete, or the
// object is what was left of a failed load.
bool whole_body_sent(mem_obj *obj, int sent) {
    buff *body = obj->container ? obj->container->next : nullptr;
    if (is_chunked(obj)) {
        // A decoded length is told only for a complete body.  One in storage
        // blocks is not walked (every page of it would be touched): its load
        // marks it dead before it is ready when it ended short.
        if (__atomic_load_n(&obj->decoded_length, __ATOMIC_RELAXED) > 0) return true;
        if (obj->mapped_body && obj->mapped_body->stored) return !quib::obj_has(obj, OBJ_DEAD);
        return quib::engine::chunked_body_length(body) >= 0;
    }
    const int header_block = obj->container ? obj->container->used : 0;
    return sent - header_block >= obj->content_length;
}

}  // namespace

static void send_data_from_obj_impl(request *rq, int so, mem_obj *obj, int rflags) {
    if (!rq || !obj || so < 0) return;
    if (!quib::client_connection(so)) quib::set_non_blocking(so, "send_data_from_obj");  // a session's is

    snapshot now{};
    if (!wait_for_data(obj, 0, now)) return;
    if (!obj->headers) return;
    int dg = downgrade(rq, obj);
    // The chunks a body came in were that transfer's framing, no part of
    // the document: a complete copy goes out decoded, with its length, and
    // its Transfer-Encoding stays behind.
    // A copy in storage blocks is the exception: decoding reads every chunk's
    // size line through the mapping and so brings all its pages in, while
    // its chunks as they are leave with sendfile untouched.  It is decoded
    // only for a client that does not take chunks.
    if (now.state == STATE_READY && is_chunked(obj) && __atomic_load_n(&obj->decoded_length, __ATOMIC_RELAXED) > 0 &&
        !(obj->mapped_body && obj->mapped_body->stored))
        dg |= DOWNGRADE_CHUNKED;
    my_xlog(LOG_HTTP | LOG_DBG, "send_data_from_obj(): Downgrade flags: %x\n", dg);
    const bool decode = dg & DOWNGRADE_CHUNKED;

    quib::engine::range_plan plan;
    const quib::engine::range_plan *range = nullptr;
    const bool ranged = (rq->flags & RQ_HAS_RANGE) && !rq->range_ignored &&
                        (rq->range_suffix > 0 || rq->range_from >= 0) && now.state == STATE_READY &&
                        !is_chunked(obj) && quib::engine::if_range_holds(rq, obj);
    if (quib::obj_has(obj, quib::engine::OBJ_PARTIAL)) {
        // A piece answers the range inside it, and nothing else.
        quib::engine::piece_span answer;
        long long chain_start = 0;
        if (!ranged || !quib::engine::range_in(rq, obj, answer, chain_start)) return;
        plan = quib::engine::plan_piece(answer.first, answer.last, answer.total, chain_start);
        range = &plan;
    } else if (ranged) {
        my_xlog(LOG_HTTP | LOG_DBG, "We will send partial content\n");
        const int total = body_total(obj);
        // The last range_suffix bytes, or all of a shorter body.
        const int from = rq->range_suffix > 0 ? (total > rq->range_suffix ? total - rq->range_suffix : 0)
                                              : rq->range_from;
        my_xlog(LOG_HTTP | LOG_DBG, "Total obj size: %d starting from: %d\n", total, from);
        plan = quib::engine::plan_range(from, rq->range_suffix > 0 ? -1 : rq->range_to, total);
        range = &plan;
    }
    if (range) rq->code = 206;  // what the access log tells
    quib::engine::stored_answer how;
    how.downgrade_flags = dg;
    how.rflags = rflags;
    how.range = range;
    how.age = current_obj_age(obj);
    // A stored answer whose end only its server's close told (an FTP
    // listing among them) has its whole body here once it is ready: its
    // length is told, and the connection is kept.
    const bool length_known_now = now.state == STATE_READY && !range && !decode && !is_chunked(obj) &&
                                  !quib::engine::has_content_length(obj) &&
                                  !quib::engine::answer_has_no_body(obj, rq) &&
                                  !quib::modules::module_list(MODULE_PRE_BODY);
    if (length_known_now) how.body_length = body_total(obj);
    std::string block = quib::engine::stored_header_block(obj, how);
    const bool decoded_length = decode && __atomic_load_n(&obj->decoded_length, __ATOMIC_RELAXED) > 0;
    const quib::AnswerEnd end = range || decoded_length || length_known_now
                                    ? quib::AnswerEnd::Delimited
                                    : quib::engine::answer_end(obj, rq, dg);
    quib::engine::frame_for_client(block, so, end, false);
    rq->doc_size = obj->content_length;
    const bool body_follows = now.state == STATE_READY && !range && !decode && obj->container &&
                              obj->container->next && obj->container->next->used > 0 &&
                              !quib::modules::module_list(MODULE_PRE_BODY);
    position pos;
    const bool has_body = body_position(obj, range, pos);
    if (body_follows && has_body && !(rq->flags & RQ_HAS_BANDWIDTH)) {
        if (!write_head_with_body(so, block, pos, now.size, rq, obj->mapped_body)) return;
    } else if (!write_header_block(so, block, body_follows)) {
        return;
    }
    my_xlog(LOG_HTTP | LOG_DBG, "send_data_from_obj(): Headers sent: %d bytes\n",
            static_cast<int>(block.size()));

    if (!has_body) {
        if (range ? range->length <= 0
                  : now.state == STATE_READY && obj->content_length <= 0 && !is_chunked(obj))
            quib::answer_complete(so);
        return;
    }
    if (!range) quib::engine::run_pre_body(so, obj, rq);
    int range_left = range ? range->length : -1;

    int chunk_left = 0;
    int flags = decode ? SEND_DECODE_CHUNKS : 0;
    if (rq->flags & RQ_HAS_BANDWIDTH) flags |= SEND_BANDWIDTH;
    int idle_rounds = 0;
    // The socket is tried first and waited for only once it is full: a
    // small answer goes out without a poll.
    bool must_wait = false;
    for (unsigned round = 0;; ++round) {
        // A ready object no longer changes: its state needs no more locking.
        if (now.state != STATE_READY) {
            quib::MutexGuard g(obj->state_lock);
            now = {obj->state, obj->size};
        }
        if (now.state == STATE_READY && pos.sent >= now.size) {
            my_xlog(LOG_HTTP | LOG_DBG,
                    "send_data_from_obj(): obj is ready: sended(%d) >= obj->size(%d).\n", pos.sent,
                    now.size);
            if (decode ? chunk_left < 0 : whole_body_sent(obj, pos.sent)) quib::answer_complete(so);
            return;
        }
        if (now.state != STATE_READY && pos.sent >= now.size) {
            if (!wait_for_data(obj, pos.sent, now)) return;
            continue;
        }
        quib::engine::throttle_client(rq, round);
        // A complete object sent as it is, the socket full: the rest goes
        // without this thread, which the pool gets back.
        if (must_wait && now.state == STATE_READY && !decode && !(flags & SEND_BANDWIDTH) &&
            !quib::engine::drains_soon(so) &&
            quib::engine::park_rest(so, obj, {pos.b, pos.off, pos.sent, now.size, range ? range_left : -1,
                                              range || whole_body_sent(obj, now.size)}))
            return;
        if (must_wait && !wait_writable(so, rq)) return;
        const int before = pos.sent;
        // The whole chain of a ready object is published: the sender need
        // not ask the object how far it may go.
        mem_obj *growing = now.state == STATE_READY && !decode ? nullptr : obj;
        const int rc = send_data_from_buff_no_wait(so, range_left, &pos.b, &pos.off, &pos.sent,
                                                   &chunk_left, flags, growing, rq,
                                                   obj->mapped_body);
        if (rc != 0) {
            my_xlog(LOG_HTTP | LOG_DBG,
                    "send_data_from_obj(): send_data_from_buff_no_wait(): Send error: %m\n");
            return;
        }
        my_xlog(LOG_HTTP, "send_data_from_obj(): sended=%d, ssended=%d\n", pos.sent, before);
        if (chunk_left < 0) {
            quib::answer_complete(so);
            return;
        }
        const int moved = pos.sent - before;
        if (range) {
            range_left -= moved;
            if (range_left <= 0) {
                rq->sent += moved;
                quib::answer_complete(so);
                return;
            }
        }
        if (moved == 0 && !must_wait) {
            must_wait = true;
            continue;
        }
        must_wait = pos.sent < now.size;
        if (moved == 0) {
            // Decoding stopped inside a chunk-size line that is not complete
            // yet, or the socket took nothing after all: wait for more data,
            // and give up on a complete object that cannot move on.
            if (now.state == STATE_READY || !decode) {
                if (++idle_rounds >= 3) return;
                continue;
            }
            if (!wait_for_data(obj, now.size, now)) return;
            continue;
        }
        idle_rounds = 0;
        quib::engine::account_sent(rq, moved);
        rq->sent += moved;
    }
}

extern "C" void send_data_from_obj(request *rq, int so, mem_obj *obj, int rflags) {
    quib::guarded_entry("send_data_from_obj", 0, [&] {
        send_data_from_obj_impl(rq, so, obj, rflags);
        return 0;
    });
}
