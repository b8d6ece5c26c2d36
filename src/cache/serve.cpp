// Serving a memory object to one client while another thread may still be
// loading it: wait on the object's state, write the headers rewritten for
// this client, then feed the shared body chain to the socket.
#include <fcntl.h>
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
#include "cache/send_cursor.h"
#include "cache/serve_range.h"
#include "config/current.h"
#include "modules/registry.h"
#include "quib/log.h"
#include "util/non_blocking.h"
#include "util/raii.h"
#include "util/abi_records.h"
#include "util/atomic_field.h"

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

using quib::engine::range_plan;
using quib::engine::send_cursor;

// Where the body starts for this client: the cursor's position and object
// position `sent`.  false when there is nothing to send.
bool body_position(send_cursor &c, const range_plan *range) {
    mem_obj *obj = c.obj;
    buff *body = obj->container ? obj->container->next : nullptr;
    c.sent = obj->container ? obj->container->used : 0;
    if (!body) return false;
    if (!range) {
        c.b = body;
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
                c.sent + skipped, obj->size);
        return false;
    }
    c.b = b;
    c.off = range->chain_start - skipped;
    c.sent += range->chain_start;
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

// The header block and as much of a ready body of `size` bytes as the
// socket takes, in one write; should the socket take less than the block,
// the rest of it goes out waiting and the body follows in the sending loop.
bool write_head_with_body(send_cursor &c, const std::string &block, int size) {
    const int head = quib::engine::send_head_and_body_no_wait(c, block, size - c.sent);
    if (head < 0) return false;
    if (static_cast<size_t>(head) < block.size() &&
        writet(c.so, block.data() + head, static_cast<int>(block.size()) - head, kWaitSeconds) < 0)
        return false;
    quib::engine::count_sent(c);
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
        if (quib::load_relaxed(obj->decoded_length) > 0) return true;
        if (obj->mapped_body && obj->mapped_body->stored) return !quib::obj_has(obj, OBJ_DEAD);
        return quib::engine::chunked_body_length(body) >= 0;
    }
    const int header_block = obj->container ? obj->container->used : 0;
    return sent - header_block >= obj->content_length;
}

// What this client is sent of the object, decided once its headers are in.
struct answer_plan {
    snapshot now{};
    int rflags = 0;
    int downgrade = 0;
    bool decode = false;        // a chunked body goes out decoded
    range_plan span;            // the range sent, when `range` points here
    const range_plan *range = nullptr;
};

// The chunks a body came in were that transfer's framing, no part of the
// document: a complete copy goes out decoded, with its length, and its
// Transfer-Encoding stays behind.
// A copy in storage blocks is the exception: decoding reads every chunk's
// size line through the mapping and so brings all its pages in, while its
// chunks as they are leave with sendfile untouched.  It is decoded only for
// a client that does not take chunks.
void plan_downgrade(const send_cursor &c, answer_plan &a) {
    mem_obj *obj = c.obj;
    a.downgrade = downgrade(c.rq, obj);
    if (a.now.state == STATE_READY && is_chunked(obj) &&
        quib::load_relaxed(obj->decoded_length) > 0 &&
        !(obj->mapped_body && obj->mapped_body->stored))
        a.downgrade |= DOWNGRADE_CHUNKED;
    my_xlog(LOG_HTTP | LOG_DBG, "send_data_from_obj(): Downgrade flags: %x\n", a.downgrade);
    a.decode = a.downgrade & DOWNGRADE_CHUNKED;
}

// The range the client asked for, when it is answered; false when the
// object is a piece that does not hold it.
bool plan_range(const send_cursor &c, answer_plan &a) {
    request *rq = c.rq;
    mem_obj *obj = c.obj;
    const bool ranged = (rq->flags & RQ_HAS_RANGE) && !rq->range_ignored &&
                        (rq->range_suffix > 0 || rq->range_from >= 0) && a.now.state == STATE_READY &&
                        !is_chunked(obj) && quib::engine::if_range_holds(rq, obj);
    if (quib::obj_has(obj, quib::engine::OBJ_PARTIAL)) {
        // A piece answers the range inside it, and nothing else.
        quib::engine::piece_span answer;
        long long chain_start = 0;
        if (!ranged || !quib::engine::range_in(rq, obj, answer, chain_start)) return false;
        a.span = quib::engine::plan_piece(answer.first, answer.last, answer.total, chain_start);
        a.range = &a.span;
    } else if (ranged) {
        my_xlog(LOG_HTTP | LOG_DBG, "We will send partial content\n");
        const int total = body_total(obj);
        // The last range_suffix bytes, or all of a shorter body.
        const int from = rq->range_suffix > 0 ? (total > rq->range_suffix ? total - rq->range_suffix : 0)
                                              : rq->range_from;
        my_xlog(LOG_HTTP | LOG_DBG, "Total obj size: %d starting from: %d\n", total, from);
        a.span = quib::engine::plan_range(from, rq->range_suffix > 0 ? -1 : rq->range_to, total);
        a.range = &a.span;
    }
    if (a.range) rq->code = 206;  // what the access log tells
    return true;
}

// The header block for this client, framed for its connection.
std::string answer_head(const send_cursor &c, const answer_plan &a) {
    mem_obj *obj = c.obj;
    quib::engine::stored_answer how;
    how.downgrade_flags = a.downgrade;
    how.rflags = a.rflags;
    how.range = a.range;
    how.age = current_obj_age(obj);
    // A stored answer whose end only its server's close told (an FTP
    // listing among them) has its whole body here once it is ready: its
    // length is told, and the connection is kept.
    const bool length_known_now = a.now.state == STATE_READY && !a.range && !a.decode && !is_chunked(obj) &&
                                  !quib::engine::has_content_length(obj) &&
                                  !quib::engine::answer_has_no_body(obj, c.rq) &&
                                  !quib::modules::module_list(MODULE_PRE_BODY);
    if (length_known_now) how.body_length = body_total(obj);
    std::string block = quib::engine::stored_header_block(obj, how);
    const bool decoded_length = a.decode && quib::load_relaxed(obj->decoded_length) > 0;
    const quib::AnswerEnd end = a.range || decoded_length || length_known_now
                                    ? quib::AnswerEnd::Delimited
                                    : quib::engine::answer_end(obj, c.rq, a.downgrade);
    quib::engine::frame_for_client(block, c.so, end, false);
    return block;
}

// Writes the header block, with as much of a ready body as goes at once,
// and places the cursor at the body; false when the client went away, or
// when there is no body to send (the answer is then complete or not).
bool send_head(send_cursor &c, const answer_plan &a) {
    mem_obj *obj = c.obj;
    const std::string block = answer_head(c, a);
    c.rq->doc_size = obj->content_length;
    const bool body_follows = a.now.state == STATE_READY && !a.range && !a.decode && obj->container &&
                              obj->container->next && obj->container->next->used > 0 &&
                              !quib::modules::module_list(MODULE_PRE_BODY);
    const bool has_body = body_position(c, a.range);
    if (body_follows && has_body && !(c.rq->flags & RQ_HAS_BANDWIDTH)) {
        if (!write_head_with_body(c, block, a.now.size)) return false;
    } else if (!write_header_block(c.so, block, body_follows)) {
        return false;
    }
    my_xlog(LOG_HTTP | LOG_DBG, "send_data_from_obj(): Headers sent: %d bytes\n",
            static_cast<int>(block.size()));
    if (!has_body) {
        if (a.range ? a.range->length <= 0
                    : a.now.state == STATE_READY && obj->content_length <= 0 && !is_chunked(obj))
            quib::answer_complete(c.so);
        return false;
    }
    return true;
}

// The sender reached the end of a ready object: the answer is complete when
// all of its body went.
void end_of_object(const send_cursor &c, const answer_plan &a) {
    my_xlog(LOG_HTTP | LOG_DBG, "send_data_from_obj(): obj is ready: sended(%d) >= obj->size(%d).\n", c.sent,
            a.now.size);
    if (a.decode ? c.chunk_left < 0 : whole_body_sent(c.obj, c.sent)) quib::answer_complete(c.so);
}

// A complete object sent as it is, the socket full: the rest goes without
// this thread, which the pool gets back.  true when it was handed over.
bool parked(const send_cursor &c, const answer_plan &a) {
    return a.now.state == STATE_READY && !a.decode && !(c.flags & SEND_BANDWIDTH) &&
           !quib::engine::drains_soon(c.so) &&
           quib::engine::park_rest(c, a.now.size, a.range || whole_body_sent(c.obj, a.now.size));
}

// After a send: true when it reached the answer's end, the last chunk or
// the end of the range.  The bytes of that last send count like any others.
bool answer_done(send_cursor &c, const answer_plan &a) {
    if (c.chunk_left >= 0 && !(a.range && c.left <= 0)) return false;
    quib::engine::count_sent(c);
    quib::answer_complete(c.so);
    return true;
}

// Feeds the body to the socket from the cursor on, as the object grows,
// until its end, a failure or a hand-off.
void send_body(send_cursor &c, answer_plan &a) {
    mem_obj *obj = c.obj;
    if (!a.range) quib::engine::run_pre_body(c.so, obj, c.rq);
    c.left = a.range ? a.range->length : -1;
    c.chunk_left = 0;
    c.flags = a.decode ? SEND_DECODE_CHUNKS : 0;
    if (c.rq->flags & RQ_HAS_BANDWIDTH) c.flags |= SEND_BANDWIDTH;
    int idle_rounds = 0;
    // The socket is tried first and waited for only once it is full: a
    // small answer goes out without a poll.
    bool must_wait = false;
    for (unsigned round = 0;; ++round) {
        // A ready object no longer changes: its state needs no more locking.
        if (a.now.state != STATE_READY) {
            quib::MutexGuard g(obj->state_lock);
            a.now = {obj->state, obj->size};
        }
        if (c.sent >= a.now.size) {
            if (a.now.state == STATE_READY) return end_of_object(c, a);
            if (!wait_for_data(obj, c.sent, a.now)) return;
            continue;
        }
        quib::engine::throttle_client(c.rq, round);
        if (must_wait && parked(c, a)) return;
        if (must_wait && !quib::engine::wait_writable(c, "send_data_from_obj")) return;
        const int before = c.sent;
        // The whole chain of a ready object is published: the sender need
        // not ask the object how far it may go.
        c.published = a.now.state == STATE_READY && !a.decode;
        if (quib::engine::send_data_from_buff_no_wait(c) != 0) {
            my_xlog(LOG_HTTP | LOG_DBG,
                    "send_data_from_obj(): send_data_from_buff_no_wait(): Send error: %m\n");
            return;
        }
        my_xlog(LOG_HTTP, "send_data_from_obj(): sended=%d, ssended=%d\n", c.sent, before);
        const int moved = c.sent - before;
        if (answer_done(c, a)) return;
        if (moved == 0 && !must_wait) {
            must_wait = true;
            continue;
        }
        must_wait = c.sent < a.now.size;
        if (moved == 0) {
            // Decoding stopped inside a chunk-size line that is not complete
            // yet, or the socket took nothing after all: wait for more data,
            // and give up on a complete object that cannot move on.
            if (a.now.state == STATE_READY || !a.decode) {
                if (++idle_rounds >= 3) return;
                continue;
            }
            if (!wait_for_data(obj, a.now.size, a.now)) return;
            continue;
        }
        idle_rounds = 0;
        quib::engine::count_sent(c);
    }
}

}  // namespace

static void send_data_from_obj_impl(request *rq, int so, mem_obj *obj, int rflags) {
    if (!rq || !obj || so < 0) return;
    if (!quib::client_connection(so)) quib::set_non_blocking(so, "send_data_from_obj");  // a session's is
    answer_plan a;
    a.rflags = rflags;
    if (!wait_for_data(obj, 0, a.now)) return;
    if (!obj->headers) return;
    send_cursor c;
    c.so = so;
    c.rq = rq;
    c.obj = obj;
    c.idle_limit_s = quib::cfg().send_timeout;
    plan_downgrade(c, a);
    if (!plan_range(c, a)) return;
    if (send_head(c, a)) send_body(c, a);
}

extern "C" void send_data_from_obj(request *rq, int so, mem_obj *obj, int rflags) {
    quib::guarded_entry("send_data_from_obj", 0, [&] {
        send_data_from_obj_impl(rq, so, obj, rflags);
        return 0;
    });
}
