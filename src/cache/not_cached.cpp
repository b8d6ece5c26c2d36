// Forwarding a request that must not touch the cache (any method, with its
// body) to the origin or the parent, and relaying the answer.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cache/answer_framing.h"
#include "cache/answer_relay.h"
#include "cache/answer_syntax.h"
#include "cache/client_conn.h"
#include "cache/client_headers.h"
#include "cache/c_boundary.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/invalidate.h"
#include "cache/load_loop.h"
#include "cache/obj_flags.h"
#include "cache/validation.h"
#include "cache/pacing.h"
#include "config/settings.h"
#include "log/access_log.h"
#include "quib/log.h"
#include "config/current.h"

namespace {

using namespace quib::engine;

constexpr int kSlice = 2048;

bool forwardable_method(int meth) {
    switch (meth) {
    case METH_GET: case METH_PUT: case METH_POST: case METH_TRACE: case METH_HEAD:
    case METH_OPTIONS: case METH_PROPFIND: case METH_PROPPATCH: case METH_DELETE:
    case METH_MKCOL: case METH_COPY: case METH_MOVE: case METH_LOCK: case METH_UNLOCK:
    case METH_PATCH:
        return true;
    default:
        return false;
    }
}

// sscanf needs a terminated string and received data has no terminator, hence the copy of at most
// 64 bytes. "HTTP/1.1 200" yields the three numbers required; "HTTP/1.1" alone yields two and is
// refused.
bool starts_with_status_line(const char *data, int len) {
    std::string head(data, static_cast<size_t>(len < 64 ? len : 64));
    int major, minor, code;
    return std::sscanf(head.c_str(), "HTTP/%d.%d %d", &major, &minor, &code) == 3;
}

// One forwarded request's exchange: the client's and the server's sockets,
// the request, the object its answer is read into, when the answer must
// have come, and the bytes of interim answers the client was sent.
struct exchange {
    int client_so;
    int server_so;
    request *rq;
    mem_obj *obj;
    long long deadline_ms = 0;
    int interim_sent = 0;
};

// Writes the bytes that came first as they are, then relays.
void pass_through(const exchange &x, std::string_view first) {
    writet(x.client_so, first.data(), static_cast<int>(first.size()), kIoTimeout);
    x.rq->sent += static_cast<int>(first.size());
    relay(x.obj, x.rq, x.client_so, x.server_so, -1);
}

// The upstream gave no answer that can go on: the client is told with
// `status`, unless it has part of an answer already (interim ones aside).
void answer_failed(const exchange &x, int status, const char *reason, const char *detail) {
    x.rq->code = status;
    if (x.rq->sent > x.interim_sent) return;
    error_page(x.client_so, reason, detail, 7, x.rq, status);
}

// Whole seconds left until deadline_ms, 0 when it has passed.
int seconds_left(long long deadline_ms) {
    const long long left = deadline_ms - now_ms();
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

// Reads what the server sends next into `into` within the answer's time;
// false (the client answered) when nothing more came.
bool read_more(const exchange &x, std::string &into) {
    char buf[kSlice];
    const int wait = seconds_left(x.deadline_ms);
    const int n = wait > 0 ? readt(x.server_so, buf, sizeof buf, wait) : -2;
    if (n <= 0) {
        // No answer is the upstream's failure: 504 when it took too long,
        // 502 when it closed or broke off.
        answer_failed(x, n == -2 ? 504 : 502, "Can't read",
                      n == 0 ? "connection closed" : n == -2 ? "timed out" : strerror(errno));
        return false;
    }
    x.rq->received += n;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

long long answer_deadline_ms() {
    const int wait = quib::cfg().first_byte_timeout > 0 ? quib::cfg().first_byte_timeout : 60;
    return now_ms() + wait * 1000LL;
}

// Reads the final answer's header block into obj.  Interim answers before
// it (at most kMaxInterimAnswers, all within first_byte_timeout) go to an
// HTTP/1.1 client rebuilt from their fields.  false when the client was
// answered (or passed the upstream's bytes) instead.
bool read_final_header_block(exchange &x, server_answer &a) {
    request *rq = x.rq;
    mem_obj *obj = x.obj;
    x.deadline_ms = answer_deadline_ms();
    std::string pending;
    if (!read_more(x, pending)) return false;
    // No status line at all: an HTTP/0.9 answer, its bytes as they are
    // until the server closes (the client connection ends with it).
    if (!starts_with_status_line(pending.data(), static_cast<int>(pending.size()))) {
        pass_through(x, pending);
        return false;
    }
    int interims = 0;
    for (;;) {
        if (!obj->container) obj->container = obj->hot = alloc_buff(64);
        if (!obj->container || attach_data(pending.data(), static_cast<int>(pending.size()), obj->container) != 0) {
            answer_failed(x, 500, "Can't store", "no memory");
            return false;
        }
        obj->size += static_cast<int>(pending.size());
        pending.clear();
        if (check_server_headers(&a, obj, obj->container, rq) != 0) {
            my_xlog(LOG_INFO | LOG_DBG, "send_not_cached(): check_server_headers().\n");
            answer_failed(x, 502, "The server sent a malformed answer", rq->url.host);
            return false;
        }
        if (!(a.state & ANSWER_HEADERS_DONE)) {
            if (!read_more(x, pending)) return false;
            continue;
        }
        if (a.status < 100 || a.status >= 200 || a.status == 101) return true;
        if (++interims > kMaxInterimAnswers) {
            answer_failed(x, 502, "The server sent a malformed answer", rq->url.host);
            return false;
        }
        if (takes_interim(rq)) {
            const std::string block = interim_block(obj);
            if (writet(x.client_so, block.data(), static_cast<int>(block.size()), kIoTimeout) >= 0) {
                rq->sent += static_cast<int>(block.size());
                x.interim_sent += static_cast<int>(block.size());
            }
        }
        for (buff *b = obj->container->next; b; b = b->next) pending.append(b->data, static_cast<size_t>(b->used));
        reset_answer(obj);
        a = server_answer{};
        if (pending.empty() && !read_more(x, pending)) return false;
    }
}

void answer(exchange &x) {
    const int client_so = x.client_so;
    request *rq = x.rq;
    mem_obj *obj = x.obj;
    server_answer a{};
    if (!read_final_header_block(x, a)) return;
    take_answer(obj, a);
    rq->code = obj->status_code;
    std::string block = loader_header_block(obj, 0, false, "send_not_cached");
    const bool chunk = frame_for_client(block, client_so, answer_end(obj, rq, 0), true);
    if (writet(client_so, block.data(), static_cast<int>(block.size()), kIoTimeout) < 0) return;
    body_relay how;
    how.chunk = chunk;
    quib::ChunkedDecoder chunks;
    if (is_chunked(obj)) how.chunks = &chunks;
    long long written = 0;
    for (buff *b = obj->container->next; b; b = b->next) {
        if (b->used <= 0) continue;
        int n = b->used;
        if (how.chunks) {
            size_t used = 0;
            chunks.feed(std::string_view(b->data, static_cast<size_t>(n)), used);
            n = static_cast<int>(used);
        }
        const bool ok = chunk ? quib::write_chunk(client_so, b->data, n, kIoTimeout)
                              : writet(client_so, b->data, n, kIoTimeout) >= 0;
        if (!ok) return;
        rq->sent += n;
        written += n;
    }
    if (answer_has_no_body(obj, rq)) {
        how.left = 0;
        how.chunks = nullptr;
    } else if (!how.chunks && has_content_length(obj)) {
        how.left = obj->content_length > written ? obj->content_length - written : 0;
    }
    if (relay_answer_body(client_so, x.server_so, rq, how)) quib::answer_complete(client_so);
}

}  // namespace

static void send_not_cached_impl(int so, request *rq) {
    if (!rq || !forwardable_method(rq->meth)) return;
    const long long start_ms = now_ms();
    set_rq_tag(rq, "TCP_MISS");
    mem_obj *obj = locate_in_mem(&rq->url, LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY | LOCATE_MEMORY_ONLY,
                                 nullptr, rq);
    if (!obj) {
        my_xlog(LOG_SEVERE, "send_not_cached(): Can't create new_obj.\n");
        return;
    }
    const parent_settings parent = current_parent();
    int server_so;
    if (parent.configured) {
        server_so = parent_connect(so, parent.host.c_str(), parent.port, rq);
    } else {
        rq->flags |= RQ_SERVED_DIRECT;
        server_so = server_connect(so, &rq->url, rq);
    }
    const bool via_parent = parent.configured && !(rq->flags & RQ_GO_DIRECT);
    set_rq_text(rq->hierarchy, via_parent ? "PARENT" : "DIRECT");
    set_rq_text(rq->source, via_parent ? parent.host.c_str() : (rq->url.host ? rq->url.host : ""));
    quib::Fd server(server_so >= 0 ? server_so : -1);
    if (server.valid()) {
        set_no_delay(server.get());
        if (via_parent && !parent.auth.empty()) set_rq_text(rq->peer_auth, parent.auth.c_str());
        const char *method = rq->method ? rq->method : "GET";
        quib::XPtr<char> text(via_parent ? build_parent_request(method, &rq->url, nullptr, rq, 0x1)
                                         : build_direct_request(method, &rq->url, nullptr, rq, 0x1));
        if (!text || writet(server.get(), text.get(), static_cast<int>(std::strlen(text.get())),
                            kIoTimeout) < 0) {
            rq->code = 502;
            error_page(so, "Can't send", text ? strerror(errno) : "the request could not be built", 7, rq,
                       502);
        } else if (quib::forward_request_body(so, server.get(), rq)) {
            exchange x{.client_so = so, .server_so = server.get(), .rq = rq, .obj = obj};
            answer(x);
            invalidate_after_unsafe(rq, obj);
            freshen_from_head(rq, obj);
        }
    } else if (!rq->code) {
        rq->code = 555;  // the connect failure set its own status when it answered
    }
    my_xlog(LOG_HTTP | LOG_DBG, "send_not_cached(): not_cached done.\n");
    if (!rq->code) rq->code = obj->status_code ? obj->status_code : 555;
    // No answer from upstream at all: the failure's status, tagged as an error.
    if (!obj->status_code && rq->code >= 500) set_rq_tag(rq, "TCP_ERROR");
    log_access(static_cast<int>(now_ms() - start_ms), rq, obj);
    quib::set_obj_flags(obj, OBJ_DEAD);
    change_state(obj, STATE_READY);
    leave_obj(obj);
}

extern "C" void send_not_cached(int so, request *rq, av *) {
    quib::guarded_entry("send_not_cached", 0, [&] {
        send_not_cached_impl(so, rq);
        return 0;
    });
}
