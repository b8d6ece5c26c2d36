// Serving an object found in memory: a fresh one at once, a stale one after
// one client has revalidated it with the upstream while the others wait for
// that client's decision instead of asking again.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <strings.h>

#include <string>

#include "cache/answer_framing.h"
#include "cache/c_boundary.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/found_serving.h"
#include "cache/client_headers.h"
#include "cache/conditional.h"
#include "cache/load_loop.h"
#include "cache/parked_send.h"
#include "cache/reuse.h"
#include "cache/upstream_reuse.h"
#include "cache/validation.h"
#include "config/settings.h"
#include "cache/obj_flags.h"
#include "util/clock.h"
#include "log/access_log.h"
#include "quib/config.h"
#include "quib/core.h"
#include "quib/log.h"
#include "log/stat_counters.h"
#include "util/inet_address.h"
#include "config/current.h"

namespace {

using namespace quib::engine;

bool servable_method(int meth) {
    return meth == METH_GET || meth == METH_HEAD || meth == METH_POST || meth == METH_PUT;
}

// Sends obj counted as one of its readers.
void serve_counted(request *rq, int so, mem_obj *obj, int rflags) {
    bump(obj, &mem_obj::readers, 1);
    send_data_from_obj(rq, so, obj, rflags);
    bump(obj, &mem_obj::readers, -1);
}

// A request answered from the cache, for the statistics.
void count_hit() {
    quib::stat_add(quib_stat.hits);
    quib::stat_add(quib_stat.hits_min);
}

void finish_log(request *rq, mem_obj *logged, long long start_ms, bool hit) {
    my_xlog(LOG_HTTP | LOG_DBG, "send_from_mem(): From mem sended.\n");
    // A part of the object went out as a 206 (the sender said so).
    if (rq->code != 206) rq->code = logged && logged->status_code ? logged->status_code : 555;
    // A parked send logs as its last byte goes.
    if (!defer_access_log(rq, logged, start_ms)) log_access(static_cast<int>(now_ms() - start_ms), rq, logged);
    if (hit) count_hit();
}

void label(request *rq, const char *hierarchy, const char *name) {
    set_rq_text(rq->hierarchy, hierarchy);
    set_rq_text(rq->source, name);
}

// Records the outcome and wakes the waiting clients.
void decide(mem_obj *obj, mem_obj *child) {
    quib::MutexGuard g(obj->decision_lock);
    if (child) {
        quib::MutexGuard cg(child->lock, quib::LockRank::obj_child);
        ++child->refs;  // the reference the parent object holds
        obj->child = child;
    }
    obj->decided = 1;
    pthread_cond_broadcast(&obj->decision_cond);
}

// A client arriving while another revalidates: wait for the outcome and
// serve the newer copy when there is one.
void wait_and_serve(int so, request *rq, mem_obj *obj, int rflags, long long start_ms) {
    set_rq_tag(rq, "TCP_REFRESH_HIT");
    mem_obj *child = nullptr;
    {
        quib::MutexGuard g(obj->decision_lock);
        while (!obj->decided) pthread_cond_wait(&obj->decision_cond, &obj->decision_lock);
        child = obj->child;
        if (child) {
            quib::MutexGuard cg(child->lock, quib::LockRank::obj_child);
            ++child->refs;
        }
    }
    label(rq, "NONE", "-");
    bump(obj, &mem_obj::writers, -1);
    if (child) {
        serve_counted(rq, so, child, rflags & ~RFLAG_SERVE_STALE);
        finish_log(rq, child, start_ms, true);
        leave_obj(child);
    } else {
        serve_counted(rq, so, obj, rflags);
        finish_log(rq, obj, start_ms, true);
    }
}

struct connection {
    int so = -1;
    int source = SOURCE_DIRECT;
    bool poolable = false;  // an origin or parent connection that may be kept afterwards
    bool reused = false;    // taken from the pool
    upstream_key key;
};

bool is_ftp(request *rq) { return rq->url.proto && strcasecmp(rq->url.proto, "ftp") == 0; }

// A neighbour chosen by ICP, else the parent, else the origin; a kept
// connection to the parent or origin when there is one.
connection connect_upstream(request *rq, const parent_settings &parent, sockaddr_storage &peer) {
    connection c;
    int type = 0;
    if (!parent.configured && rq->meth == METH_GET && !(rq->flags & RQ_GO_DIRECT) &&
        ask_neighbours(rq, "send_from_mem", &peer, &type) == 1) {
        my_xlog(LOG_HTTP | LOG_DBG, "send_from_mem(): Fetch from neighbour: %s.\n",
                quib::host_text(peer).c_str());
        c.source = type == PEER_PARENT ? SOURCE_PARENT : SOURCE_SIBLING;
        c.so = peer_connect_silent(-1, &peer, rq);
        return c;
    }
    if (parent.configured && !(rq->flags & RQ_GO_DIRECT)) {
        c.source = SOURCE_PARENT;
        c.poolable = !is_ftp(rq) && parent_key(rq, parent, c.key);
        if (c.poolable) c.so = take_upstream(c.key);
        c.reused = c.so >= 0;
        if (c.so < 0) c.so = parent_connect_silent(-1, parent.host.c_str(), parent.port, rq);
        if (rq->flags & RQ_GO_DIRECT) {
            c.source = SOURCE_DIRECT;
            c.poolable = false;
        }
    } else {
        rq->flags |= RQ_SERVED_DIRECT;
        c.poolable = !is_ftp(rq) && origin_key(rq, c.key);
        if (c.poolable) c.so = take_upstream(c.key);
        c.reused = c.so >= 0;
        if (c.so < 0) c.so = server_connect_silent(-1, &rq->url, rq);
    }
    return c;
}

// A new connection to where c's kept one went.
void reconnect(connection &c, request *rq, const parent_settings &parent) {
    c.reused = false;
    c.so = c.source == SOURCE_DIRECT ? server_connect_silent(-1, &rq->url, rq)
                                     : parent_connect_silent(-1, parent.host.c_str(), parent.port, rq);
}

// Sends the conditional request over c; a kept connection found gone
// before the answer starts is replaced by a new one and asked once more
// (the request is idempotent).
validation ask_over(connection &c, quib::Fd &server, request *rq, const parent_settings &parent,
                    const char *method, mem_obj *obj, bool client_condition) {
    for (;;) {
        set_no_delay(server.get());
        const validation v = ask_upstream(server.get(), rq, method, obj, c.source != SOURCE_DIRECT,
                                          client_condition, c.poolable);
        if (!v.gone || !c.reused) return v;
        my_xlog(LOG_HTTP | LOG_DBG, "send_from_mem(): kept connection is gone, connecting anew.\n");
        server.reset();
        reconnect(c, rq, parent);
        if (c.so < 0) return validation{};
        server = quib::Fd(c.so);
    }
}

// Name of the neighbour at `addr`, or "unknown_peer".
std::string neighbour_name(const sockaddr_storage &addr) {
    quib::ReadGuard g(config_lock);
    for (peer *p = peers; p; p = p->next)
        if (quib::same_host(quib::icp::address_of(*p), addr) && p->name) return p->name;
    return "unknown_peer";
}

void label_source(request *rq, const connection &c, const parent_settings &parent, const sockaddr_storage &peer) {
    if (c.source == SOURCE_DIRECT)
        label(rq, "DIRECT", rq->url.host ? rq->url.host : "");
    else if (c.source == SOURCE_PARENT)
        label(rq, "PARENT", parent.configured ? parent.host.c_str() : neighbour_name(peer).c_str());
    else if (c.source == SOURCE_SIBLING)
        label(rq, "SIBLING", neighbour_name(peer).c_str());
    else
        label(rq, "UNKNOWN", "UNKNOWN");
}

// The origin could not be asked or failed: a stale copy inside its
// stale-if-error window is served; one that must never be served stale
// gets a 504; any other is served as it is (and, when nobody could be
// reached, marked so the next request fetches anew).
void serve_after_failure(int so, request *rq, mem_obj *obj, int rflags, long long start_ms,
                         bool unreachable) {
    decide(obj, nullptr);
    bump(obj, &mem_obj::writers, -1);
    label(rq, "NONE", "-");
    const bool if_error = stale_within(obj, obj->stale_if_error);
    if (!if_error && never_stale(obj)) {
        set_rq_tag(rq, "TCP_REFRESH_UNKNOWN");
        send_error_answer(so, 504, "Gateway Timeout");
        rq->code = 504;
        log_access(static_cast<int>(now_ms() - start_ms), rq, nullptr);
        return;
    }
    if (unreachable && !if_error) quib::set_obj_flags(obj, OBJ_DEAD);
    set_rq_tag(rq, "TCP_REFRESH_HIT");
    serve_counted(rq, so, obj, if_error ? rflags | RFLAG_SERVE_STALE : rflags);
    finish_log(rq, obj, start_ms, true);
}

// A 304 ends with its header block: the client may keep the connection.
void write_bodiless(int so, std::string &block) {
    frame_for_client(block, so, quib::AnswerEnd::Delimited, false);
    if (writet(so, block.data(), static_cast<int>(block.size()), kIoTimeout) >= 0) quib::answer_complete(so);
}

// The client's 304, without the stored copy: the answer's header block.
void pass_not_modified(int so, request *rq, mem_obj *answer, long long start_ms) {
    set_rq_tag(rq, "TCP_REFRESH_HIT");
    std::string block = loader_header_block(answer, downgrade(rq, answer), true, "send_from_mem");
    write_bodiless(so, block);
    rq->code = 304;
    log_access(static_cast<int>(now_ms() - start_ms), rq, answer);
}

// A 304 from the stored answer when it satisfies the client's condition;
// the stored headers are read as one of the object's readers.
bool answer_not_modified(int so, request *rq, mem_obj *obj) {
    bump(obj, &mem_obj::readers, 1);
    const bool holds = not_modified_for(rq, obj);
    std::string block;
    if (holds) block = not_modified_block(obj, current_obj_age(obj));
    bump(obj, &mem_obj::readers, -1);
    if (!holds) return false;
    write_bodiless(so, block);
    rq->code = 304;
    return true;
}

// This client revalidates obj (it holds one of obj's writer counts).
void revalidate(int so, request *rq, mem_obj *obj, int rflags, long long start_ms) {
    mem_obj *older = nullptr;
    {
        quib::MutexGuard g(obj->decision_lock);
        older = obj->child;
        obj->child = nullptr;
    }
    if (older) leave_obj(older);
    const parent_settings parent = current_parent();
    const char *method = rq->method ? rq->method : "GET";
    const bool client_condition = client_conditional(rq);
    for (;;) {
        sockaddr_storage peer_addr{};
        connection c = connect_upstream(rq, parent, peer_addr);
        quib::Fd server(c.so >= 0 ? c.so : -1);
        if (!server.valid()) return serve_after_failure(so, rq, obj, rflags, start_ms, true);
        label_source(rq, c, parent, peer_addr);
        const validation v = ask_over(c, server, rq, parent, method, obj, client_condition);
        if (!server.valid()) return serve_after_failure(so, rq, obj, rflags, start_ms, true);
        if (c.poolable && v.reusable) give_upstream(c.key, server.release());
        mem_obj *fresh = v.answer;
        if (fresh && c.source != SOURCE_DIRECT && !(rq->flags & RQ_GO_DIRECT) &&
            (fresh->status_code == 504 || fresh->status_code == 403)) {
            quib::set_obj_flags(fresh, OBJ_DEAD);
            leave_obj(fresh);
            rq->flags |= RQ_GO_DIRECT;
            continue;  // the origin is asked next
        }
        if (v.failed()) return serve_after_failure(so, rq, obj, rflags, start_ms, false);
        if (v.not_modified) {
            decide(obj, nullptr);
            set_rq_tag(rq, "TCP_REFRESH_HIT");
            bump(obj, &mem_obj::writers, -1);
            serve_counted(rq, so, obj, rflags & ~RFLAG_SERVE_STALE);
            finish_log(rq, obj, start_ms, true);
            return;
        }
        if (fresh->status_code == 304) {
            // The client's condition held upstream; the stored copy is
            // left as it is.
            decide(obj, nullptr);
            bump(obj, &mem_obj::writers, -1);
            pass_not_modified(so, rq, fresh, start_ms);
            leave_obj(fresh);
            return;
        }
        if (fresh->status_code >= 500 && stale_within(obj, obj->stale_if_error)) {
            quib::set_obj_flags(fresh, OBJ_DEAD);
            leave_obj(fresh);
            return serve_after_failure(so, rq, obj, rflags, start_ms, false);
        }
        mem_obj *child = nullptr;
        int negative = 0;
        negative = quib::cfg().negative_cache;
        if (fresh->status_code == 200 || may_store(fresh, negative)) {
            set_rq_tag(rq, fresh->status_code == 200 ? "TCP_REFRESH_MISS" : "TCP_REFRESH_UNKNOWN");
            // The newer copy is the cached one from now on.
            if (!quib::obj_has(fresh, OBJ_NO_CACHE) && may_store(fresh, negative))
                quib::clear_obj_flags(fresh, OBJ_NEW);
            quib::set_obj_flags(obj, OBJ_DEAD);
            child = fresh;
        } else {
            set_rq_tag(rq, "TCP_REFRESH_UNKNOWN");
            // A failing origin leaves the stored copy for later requests.
            if (fresh->status_code < 500) quib::set_obj_flags(obj, OBJ_DEAD);
            quib::set_obj_flags(fresh, OBJ_DEAD);
        }
        decide(obj, child);
        if (fresh->ftp_document)
            ftp_fill_mem_obj(so, rq, nullptr, fresh);
        else
            if (load_after_headers(rq, so, server.get(), fresh) && c.poolable)
                give_upstream(c.key, server.release());
        bump(obj, &mem_obj::writers, -1);
        bump(fresh, &mem_obj::writers, -1);
        fresh->response_time = quib::clock_now();
        my_xlog(LOG_HTTP | LOG_DBG, "send_from_mem(): From mem sended.\n");
        rq->code = obj->status_code ? obj->status_code : 555;
        log_access(static_cast<int>(now_ms() - start_ms), rq, fresh);
        leave_obj(fresh);
        return;
    }
}

// stale-while-revalidate: after the client got the stale copy, one
// revalidation runs for the next requests.  A 304 refreshes the copy; a
// new answer retires it, so the next request fetches the new one.
void revalidate_in_background(request *rq, mem_obj *obj) {
    {
        quib::MutexGuard g(obj->lock);
        if (obj->writers > 0) return;  // someone is at it already
        ++obj->writers;
        quib::MutexGuard d(obj->decision_lock);
        obj->decided = 0;
    }
    const parent_settings parent = current_parent();
    sockaddr_storage peer_addr{};
    connection c = connect_upstream(rq, parent, peer_addr);
    quib::Fd server(c.so >= 0 ? c.so : -1);
    validation v;
    if (server.valid()) v = ask_over(c, server, rq, parent, rq->method ? rq->method : "GET", obj, false);
    if (server.valid() && c.poolable && v.reusable) give_upstream(c.key, server.release());
    if (v.answer) {
        if (v.answer->status_code < 500) quib::set_obj_flags(obj, OBJ_DEAD);
        quib::set_obj_flags(v.answer, OBJ_DEAD);
        leave_obj(v.answer);
    }
    decide(obj, nullptr);
    bump(obj, &mem_obj::writers, -1);
}

}  // namespace

// The fresh half of send_from_mem: obj served as it is (or not at all, to
// a method no copy answers); false when it must be revalidated first.
static bool serve_if_fresh_impl(int so, request *rq, mem_obj *obj, quib::engine::found_serving &how) {
    if (!rq || !obj || !servable_method(rq->meth)) return true;
    how.start_ms = now_ms();
    int &rflags = how.rflags;
    if (rflags & RFLAG_MUST_REVALIDATE) return false;
    const time_t now = quib::clock_now();
    const bool expired = !quib::obj_has(obj, OBJ_HAS_EXPIRES | OBJ_HAS_MAX_AGE) ||
                         (!(rflags & RFLAG_SERVE_STALE) && reuse_flags(rq, obj) & RFLAG_MUST_REVALIDATE);
    if ((rq->flags & RQ_HAS_IF_MOD_SINCE) && expired) {
        my_xlog(LOG_HTTP | LOG_DBG, "send_from_mem(): have expires: %d, now-obj->times.expires: %d\n",
                quib::obj_has(obj, OBJ_HAS_EXPIRES) ? 1 : 0,
                static_cast<int>(now - quib::obj_time(obj->times.expires)));
        my_xlog(LOG_HTTP | LOG_DBG, "send_from_mem(): go to revalidate\n");
        rflags |= RFLAG_MUST_REVALIDATE;
        return false;
    }
    if (rq->flags & RQ_HAS_IF_MOD_SINCE)
        my_xlog(LOG_HTTP | LOG_DBG, "send_from_mem(): Document not expired, send from mem.\n");
    const long long start_ms = how.start_ms;
    set_rq_tag(rq, "TCP_HIT");
    label(rq, "NONE", "-");
    if (client_conditional(rq) && answer_not_modified(so, rq, obj)) {
        log_access(static_cast<int>(now_ms() - start_ms), rq, obj);
        count_hit();
        return true;
    }
    serve_counted(rq, so, obj, rflags & ~RFLAG_BACKGROUND);
    finish_log(rq, obj, start_ms, true);
    if (rflags & RFLAG_BACKGROUND) {
        // The client has all it gets; it need not wait for this.
        shutdown(so, SHUT_WR);
        revalidate_in_background(rq, obj);
    }
    return true;
}

// The stale half: the first client to come revalidates, the others wait
// for its outcome.
static void serve_revalidated_impl(int so, request *rq, mem_obj *obj, const quib::engine::found_serving &how) {
    bool first;
    {
        quib::MutexGuard g(obj->lock);
        first = ++obj->writers == 1;
        if (first) {
            // Decided before anyone can count as a waiter, so no waiter
            // slips past an outcome that is not known yet.
            quib::MutexGuard d(obj->decision_lock);
            obj->decided = 0;
        }
    }
    if (first)
        revalidate(so, rq, obj, how.rflags, how.start_ms);
    else
        wait_and_serve(so, rq, obj, how.rflags, how.start_ms);
}

namespace quib::engine {

bool serve_if_fresh(int so, request *rq, mem_obj *obj, found_serving &how) noexcept {
    return guarded_entry("send_from_mem", true, [&] { return serve_if_fresh_impl(so, rq, obj, how); });
}

void serve_revalidated(int so, request *rq, mem_obj *obj, const found_serving &how) noexcept {
    guarded_entry("send_from_mem", 0, [&] {
        serve_revalidated_impl(so, rq, obj, how);
        return 0;
    });
}

}  // namespace quib::engine

extern "C" void send_from_mem(int so, request *rq, av *, mem_obj *obj, int rflags) {
    quib::engine::found_serving how{rflags, 0};
    if (!quib::engine::serve_if_fresh(so, rq, obj, how)) quib::engine::serve_revalidated(so, rq, obj, how);
}
