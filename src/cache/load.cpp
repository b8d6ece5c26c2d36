// Loading a document for the client whose lookup created its memory
// object: choose the upstream, send the request, and run the load loop that
// stores the answer while relaying it to this client and to everyone else
// who shares the object.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "cache/mapped_body.h"
#include "cache/c_boundary.h"
#include "cache/client_conn.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/qualified_fields.h"
#include "cache/load_loop.h"
#include "cache/obj_flags.h"
#include "cache/reclaim.h"
#include "cache/upstream_reuse.h"
#include "util/clock.h"
#include "log/access_log.h"
#include "config/settings.h"
#include "quib/config.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/host_literal.h"
#include "util/inet_address.h"
#include "config/current.h"
#include "http/idle_waiter.h"

namespace {

using namespace quib::engine;

// The log field takes the longest host a request may carry.
constexpr size_t kMaxPeerName = quib::kMaxHostName;

bool loadable_method(int meth) {
    return meth == METH_GET || meth == METH_HEAD || meth == METH_POST || meth == METH_PUT;
}

struct upstream_choice {
    int so = -1;
    int source = SOURCE_DIRECT;
    sockaddr_storage peer{};
    bool have_peer = false;
    bool poolable = false;   // an origin connection that may be kept afterwards
    bool reused = false;     // taken from the pool
    bool answer_ready = false;  // the answer's first bytes are waiting to be read
    upstream_key key;
};

// A neighbour chosen by ICP (only without a parent, for GET, and once per
// request: after a 403/504 the origin is asked), else the parent when
// configured and not bypassed, else the origin.
upstream_choice choose_upstream(int client_so, request *rq, const parent_settings &parent) {
    upstream_choice c;
    int type = 0;
    if (!parent.configured && rq->meth == METH_GET && !(rq->flags & RQ_GO_DIRECT) &&
        ask_neighbours(rq, "fill_mem_obj", &c.peer, &type) == 1) {
        my_xlog(LOG_HTTP | LOG_DBG, "fill_mem_obj(): Fetch from neighbour: %s.\n",
                quib::host_text(c.peer).c_str());
        c.have_peer = true;
        c.source = type == PEER_PARENT ? SOURCE_PARENT : SOURCE_SIBLING;
        c.so = peer_connect(client_so, &c.peer, rq);
        return c;
    }
    if (parent.configured && !(rq->flags & RQ_GO_DIRECT)) {
        c.source = SOURCE_PARENT;
        if (parent_key(rq, parent, c.key)) {
            c.poolable = true;
            c.so = take_upstream(c.key);
            c.reused = c.so >= 0;
        }
        if (c.so < 0) c.so = parent_connect(client_so, parent.host.c_str(), parent.port, rq);
        if (rq->flags & RQ_GO_DIRECT) {
            c.source = SOURCE_DIRECT;
            c.poolable = false;
        }
    } else {
        rq->flags |= RQ_SERVED_DIRECT;
        if (origin_key(rq, c.key)) {
            c.poolable = true;
            c.so = take_upstream(c.key);
            c.reused = c.so >= 0;
        }
        if (c.so < 0) c.so = server_connect(client_so, &rq->url, rq);
    }
    return c;
}

// The two words of the access log's hierarchy field, and the upstream
// authorisation for a parent or neighbour.
void label_source(request *rq, const upstream_choice &c, const parent_settings &parent) {
    std::string name;
    const char *label = "UNKNOWN";
    switch (c.source) {
    case SOURCE_DIRECT:
        label = "DIRECT";
        name = rq->url.host ? rq->url.host : "";
        break;
    case SOURCE_PARENT:
    case SOURCE_SIBLING:
        label = c.source == SOURCE_PARENT ? "PARENT" : "SIBLING";
        if (c.source == SOURCE_PARENT && parent.configured) {
            name = parent.host;
            if (!parent.auth.empty()) set_rq_text(rq->peer_auth, parent.auth.c_str());
        } else {
            name = "unknown_peer";
            quib::ReadGuard g(config_lock);
            for (peer *p = peers; c.have_peer && p; p = p->next) {
                if (quib::same_host(quib::icp::address_of(*p), c.peer)) {
                    if (p->name) name = p->name;
                    if (p->my_auth) set_rq_text(rq->peer_auth, p->my_auth);
                    break;
                }
            }
        }
        break;
    default:
        my_xlog(LOG_SEVERE, "fill_mem_obj(): Unknown source: %d\n", c.source);
        name = "UNKNOWN";
    }
    if (name.size() > kMaxPeerName) name.resize(kMaxPeerName);
    set_rq_text(rq->hierarchy, label);
    set_rq_text(rq->source, name.c_str());
}

// What to wait for the beginning of the answer, in milliseconds.
long long answer_timeout_ms() {
    return static_cast<long long>(quib::cfg().first_byte_timeout > 0 ? quib::cfg().first_byte_timeout : 60) * 1000;
}

// Sends the upstream request; false after answering the client.
bool send_request(int client_so, upstream_choice &c, request *rq, mem_obj *obj,
                  const parent_settings &parent) {
    if (!c.reused) set_no_delay(c.so);  // a kept connection has it from its first use
    const char *method = rq->method ? rq->method : "GET";
    quib::XPtr<char> built(c.source == SOURCE_DIRECT
                               ? build_direct_request(method, &rq->url, nullptr, rq, 0)
                               : build_parent_request(method, &rq->url, nullptr, rq, 0));
    if (!built) {
        rq->code = 502;
        error_page(client_so, "Can't send", "the request could not be built", 7, rq, 502);
        return false;
    }
    std::string text(built.get());
    if (c.poolable) keep_connection_open(text);
    bool sent = writet(c.so, text.data(), static_cast<int>(text.size()), kIoTimeout) >= 0;
    answer_start start = answer_start::slow;
    if (c.reused && (!sent || (start = answer_starts(c.so, answer_timeout_ms())) == answer_start::gone)) {
        start = answer_start::slow;
        // Once more on a new connection: the request is idempotent.
        my_xlog(LOG_HTTP | LOG_DBG, "fill_mem_obj(): kept connection is gone, connecting anew.\n");
        close(c.so);
        c.reused = false;
        c.so = c.source == SOURCE_DIRECT
                   ? server_connect(client_so, &rq->url, rq)
                   : parent_connect(client_so, parent.host.c_str(), parent.port, rq);
        if (c.so < 0) return false;
        set_no_delay(c.so);
        sent = writet(c.so, text.data(), static_cast<int>(text.size()), kIoTimeout) >= 0;
    }
    if (!sent) {
        rq->code = 502;
        error_page(client_so, "Can't send", strerror(errno), 7, rq, 502);
        return false;
    }
    // The body goes too: a length announced upstream is a promise to the
    // origin.  A client that does not send all of it has left.
    if (!quib::forward_request_body(client_so, c.so, rq)) return false;
    obj->request_time = quib::clock_now();
    c.answer_ready = start == answer_start::started;
    return true;
}


// The status logged: the answer's, else the failure's own (502, 504), else 555.
void write_log(request *rq, mem_obj *obj, long long start_ms, int received) {
    rq->code = obj->status_code ? obj->status_code : (rq->code ? rq->code : 555);
    rq->received = received;
    log_access(static_cast<int>(now_ms() - start_ms), rq, obj);
}

// A document written to a storage as it came is recorded once it is whole
// and kept; otherwise its blocks go with the object.
void commit_if_stored(mem_obj *obj) {
    if (obj->mapped_body && obj->mapped_body->stored && !quib::obj_has(obj, OBJ_DEAD)) commit_stored_body(obj);
}

// A load that failed before the client had any answer gets a page with the
// failure's status.
void answer_failure(int client_so, request *rq, const load_state &ls) {
    if (!ls.failure_status || ls.client.so < 0 || rq->sent > ls.interim_sent) return;
    rq->code = ls.failure_status;
    if (ls.malformed)
        error_page(client_so, "The server sent a malformed answer", rq->url.host, 7, rq, 502);
    else if (ls.failure_status == 504)
        error_page(client_so, "The server did not answer in time", rq->url.host, 7, rq, 504);
    else
        error_page(client_so, "The server closed the connection without an answer", rq->url.host, 7,
                   rq, 502);
}

}  // namespace

static void fill_mem_obj_impl(int client_so, request *rq, mem_obj *obj, int server_so,
                             int source, struct sockaddr_storage *peer) {
    if (!rq || !obj) return;
    obj->response_time = quib::clock_now();
    if (!loadable_method(rq->meth)) {
        bump(obj, &mem_obj::writers, -1);
        return;
    }
    set_rq_tag(rq, "TCP_MISS");
    const long long start_ms = now_ms();
    const parent_settings parent = current_parent();

    upstream_choice c;
    if (server_so > 0) {
        c.so = server_so;
        c.source = source;
        if (peer) {
            c.peer = *peer;
            c.have_peer = true;
        }
    }
    for (;;) {
        if (c.so <= 0) c = choose_upstream(client_so, rq, parent);
        label_source(rq, c, parent);
        load_state ls;
        ls.rq = rq;
        ls.obj = obj;
        ls.client.so = client_so;
        ls.server_so = c.so;
        ls.source = c.source;
        ls.answer_deadline_ms = now_ms() + answer_timeout_ms();
        load_end end = load_end::error;
        const bool sent = c.so > 0 && send_request(client_so, c, rq, obj, parent);
        ls.server_so = c.so;
        ls.server_ready = sent && c.answer_ready;
        quib::Fd server(c.so > 0 ? c.so : -1);
        if (c.so <= 0) {
            quib::set_obj_flags(obj, OBJ_DEAD);
            change_state(obj, STATE_READY);
        } else if (sent) {
            // A session's client connection is non-blocking already, and so
            // is a kept upstream connection since its first load.
            if (!quib::client_connection(client_so)) set_non_blocking(client_so, "fill_mem_obj");
            if (!c.reused) set_non_blocking(c.so, "fill_mem_obj");
            end = run_load_loop(ls);
        } else {
            quib::set_obj_flags(obj, OBJ_DEAD);
            change_state(obj, STATE_READY);
        }
        if (end == load_end::retry_direct) {
            rq->flags |= RQ_GO_DIRECT;
            reset_answer(obj);  // forget the parent's 403/504 before asking the origin
            c = upstream_choice{};
            continue;  // the Fd closes the parent's connection
        }
        if (end == load_end::error) {
            my_xlog(LOG_HTTP | LOG_DBG, "fill_mem_obj(): load error.\n");
            quib::set_obj_flags(obj, OBJ_DEAD);
            change_state(obj, STATE_READY);
            server.reset();
            answer_failure(client_so, rq, ls);
            // The client must see a cut answer as cut: its connection ends.
            if (ls.truncated) rq->flags |= RQ_HAS_CLOSE_CONNECTION;
            set_rq_tag(rq, "TCP_ERROR");
            bump(obj, &mem_obj::writers, -1);
            write_log(rq, obj, start_ms, ls.received);
            return;
        }
        if (client_got_all(ls)) quib::answer_complete(client_so);
        if (end == load_end::done) complete_object(ls, true);
        else quib::set_obj_flags(obj, OBJ_DEAD);  // relayed, not kept
        commit_if_stored(obj);
        change_state(obj, STATE_READY);
        ls.ending.end();
        my_xlog(LOG_HTTP | LOG_DBG, "fill_mem_obj(): Loaded successfully: received: %d\n", ls.received);
        if (c.poolable && upstream_reusable(ls)) give_upstream(c.key, server.release());
        server.reset();
        // Let go before the log line: the client has its answer, and a
        // request that comes now must find the load over, not join it.
        bump(obj, &mem_obj::writers, -1);
        write_log(rq, obj, start_ms, ls.received);
        // A full memory slows the next load down until the storage has
        // taken what it can, rather than have documents dropped.
        if (end == load_end::done) await_memory_room();
        return;
    }
}

namespace quib::engine {

bool load_after_headers(request *rq, int client_so, int server_so, mem_obj *obj) {
    if (!rq || !obj) return false;
    load_state ls;
    ls.rq = rq;
    ls.obj = obj;
    ls.who = "continue_load";
    ls.client.so = client_so;
    ls.server_so = server_so;
    ls.headers_done = true;
    ls.received = obj->size;
    frame_first_bytes(ls);
    withhold_private_fields(obj, &ls.withheld);
    begin_stored_body(obj);
    // Clients waiting for this newer copy are served while it arrives.
    change_state(obj, STATE_HEADERS);
    if (!start_client_body(ls, false)) ls.client.so = -1;
    if (quib::obj_has(obj, OBJ_RELAY_ONLY)) {
        relay_rest(ls);
        if (client_got_all(ls)) quib::answer_complete(client_so);
        quib::set_obj_flags(obj, OBJ_DEAD);
        change_state(obj, STATE_READY);
        return false;
    }
    set_non_blocking(client_so, "continue_load");
    set_non_blocking(server_so, "continue_load");
    const load_end end = run_load_loop(ls);
    if (end == load_end::error) {
        quib::set_obj_flags(obj, OBJ_DEAD);
    } else {
        if (client_got_all(ls)) quib::answer_complete(client_so);
        complete_object(ls, false);
        commit_if_stored(obj);
    }
    change_state(obj, STATE_READY);
    ls.ending.end();
    return end != load_end::error && upstream_reusable(ls);
}

}  // namespace quib::engine

static int continue_load_impl(request *rq, int client_so, int server_so, mem_obj *obj) {
    quib::engine::load_after_headers(rq, client_so, server_so, obj);
    return 0;
}

extern "C" void fill_mem_obj(int client_so, request *rq, av *, mem_obj *obj, int server_so,
                             int source, struct sockaddr_storage *peer) {
    quib::WaitingForOrigin at_origin;
    const int rc = quib::guarded_entry("fill_mem_obj", -1, [&] {
        fill_mem_obj_impl(client_so, rq, obj, server_so, source, peer);
        return 0;
    });
    if (rc != 0 && obj) {
        // Readers must not wait for a load that will not go on.
        quib::set_obj_flags(obj, OBJ_DEAD);
        change_state(obj, STATE_READY);
    }
}

extern "C" int continue_load(request *rq, int client_so, int server_so, mem_obj *obj) {
    quib::WaitingForOrigin at_origin;
    const int rc = quib::guarded_entry("continue_load", -1,
                                       [&] { return continue_load_impl(rq, client_so, server_so, obj); });
    if (rc != 0 && obj) {
        quib::set_obj_flags(obj, OBJ_DEAD);
        change_state(obj, STATE_READY);
    }
    return 0;
}
