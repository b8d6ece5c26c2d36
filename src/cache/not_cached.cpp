// Forwarding a request that must not touch the cache (any method, with its
// body) to the origin or the parent, and relaying the answer.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache/answer_framing.h"
#include "cache/answer_relay.h"
#include "cache/client_conn.h"
#include "cache/client_headers.h"
#include "cache/c_boundary.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/invalidate.h"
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

bool starts_with_status_line(const char *data, int len) {
    std::string head(data, static_cast<size_t>(len < 64 ? len : 64));
    int major, minor, code;
    return std::sscanf(head.c_str(), "HTTP/%d.%d %d", &major, &minor, &code) == 3;
}

// Writes the bytes held in the chain as they are, then relays.
void pass_through(int client_so, int server_so, request *rq, mem_obj *obj, const char *first, int len) {
    if (first) {
        writet(client_so, first, len, kIoTimeout);
        rq->sent += len;
    } else {
        for (buff *b = obj->container; b; b = b->next) {
            writet(client_so, b->data, b->used, kIoTimeout);
            rq->sent += b->used;
        }
    }
    relay(obj, rq, client_so, server_so, -1);
}

// An interim 1xx answer (100 Continue, 102, 103; not 101, which ends
// HTTP on the connection) at the start of text, and its length.
size_t interim_answer_length(const std::string &text) {
    int major, minor, code;
    if (std::sscanf(text.c_str(), "HTTP/%d.%d %3d", &major, &minor, &code) != 3) return 0;
    if (code < 100 || code > 199 || code == 101) return 0;
    const size_t crlf = text.find("\r\n\r\n");
    const size_t lf = text.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
    if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

// The start of the origin's final answer in `start`.  Interim answers
// before it are passed to the client as they are, so the final status is
// the one parsed and logged.  false (the client answered) when nothing
// came.
bool read_final_answer_start(int client_so, int server_so, request *rq, std::string &start) {
    constexpr size_t kMaxInterim = 16384;
    char buf[kSlice];
    int wait;
    {
        quib::ReadGuard config(config_lock);
        wait = quib::cfg().first_byte_timeout > 0 ? quib::cfg().first_byte_timeout : 60;
    }
    for (;;) {
        if (start.empty() || interim_answer_length(start) == std::string::npos) {
            const int n = readt(server_so, buf, sizeof buf, wait);
            if (n <= 0) {
                if (!start.empty()) return true;
                // No answer at all is the upstream's failure: 504 when it
                // took too long, 502 when it closed or broke off.
                rq->code = n == -2 ? 504 : 502;
                error_page(client_so, "Can't read",
                           n == 0 ? "connection closed" : n == -2 ? "timed out" : strerror(errno), 7, rq,
                           rq->code);
                return false;
            }
            rq->received += n;
            start.append(buf, static_cast<size_t>(n));
            if (start.size() > kMaxInterim) return true;
            continue;
        }
        const size_t interim = interim_answer_length(start);
        if (interim == 0) return true;
        if (writet(client_so, start.data(), static_cast<int>(interim), kIoTimeout) >= 0)
            rq->sent += static_cast<int>(interim);
        start.erase(0, interim);
    }
}

void answer(int client_so, int server_so, request *rq, mem_obj *obj) {
    std::string start;
    if (!read_final_answer_start(client_so, server_so, rq, start)) return;
    char buf[kSlice];
    const char *data = start.data();
    int n = static_cast<int>(start.size());
    if (!starts_with_status_line(data, n)) {
        pass_through(client_so, server_so, rq, obj, data, n);
        return;
    }
    obj->container = obj->hot = alloc_buff(64);
    server_answer a{};
    for (;;) {
        if (!obj->container || attach_data(data, n, obj->container) != 0 ||
            check_server_headers(&a, obj, obj->container, rq) != 0) {
            my_xlog(LOG_INFO | LOG_DBG, "send_not_cached(): check_server_headers().\n");
            if (obj->container) pass_through(client_so, server_so, rq, obj, nullptr, 0);
            else pass_through(client_so, server_so, rq, obj, data, n);
            return;
        }
        obj->size += n;
        if (a.state & ANSWER_HEADERS_DONE) break;
        data = buf;
        n = readt(server_so, buf, sizeof buf, kIoTimeout);
        if (n <= 0) {
            pass_through(client_so, server_so, rq, obj, nullptr, 0);
            return;
        }
        rq->received += n;
    }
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
    if (relay_answer_body(client_so, server_so, rq, how)) quib::answer_complete(client_so);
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
            answer(so, server.get(), rq, obj);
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
