// The conditional request of a revalidation: ask the upstream whether the
// cached copy still holds, and read the answer's header block into a new
// private object.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cache/c_boundary.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/obj_flags.h"
#include "core/clock.h"
#include "quib/log.h"

namespace {

using namespace quib::engine;

constexpr int kReadSize = 2048;

// A private object nobody else can find.
mem_obj *private_obj(request *rq) {
    return locate_in_mem(&rq->url, LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY | LOCATE_MEMORY_ONLY,
                         nullptr, rq);
}

// Reads the answer's header block into obj; false on any failure.
bool read_header_block(int so, mem_obj *obj, server_answer &a, request *rq) {
    char buf[kReadSize];
    while (!(a.state & ANSWER_HEADERS_DONE)) {
        pollfd p{so, POLLIN, 0};
        const int rc = poll(&p, 1, kIoTimeout * 1000);
        if (rc < 0) {
            if (errno == EINTR) continue;
            my_xlog(LOG_SEVERE, "check_validity(): select: error on new_obj.\n");
            return false;
        }
        if (rc == 0) {
            my_xlog(LOG_SEVERE, "check_validity(): select: timed out on new_obj.\n");
            return false;
        }
        if (!(p.revents & POLLIN)) {
            my_xlog(LOG_HTTP | LOG_DBG, "check_validity(): Server closed connection too early.\n");
            return false;
        }
        const ssize_t n = recv(so, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                my_xlog(LOG_SEVERE, "check_validity(): Hmm, again select say ready, but read fails.\n");
                continue;
            }
            my_xlog(LOG_HTTP | LOG_DBG, "check_validity(): select error: %m\n");
            return false;
        }
        if (n == 0) {
            my_xlog(LOG_HTTP | LOG_DBG, "check_validity(): Server closed connection too early.\n");
            return false;
        }
        if (!obj->container) {
            obj->container = obj->hot = alloc_buff(64);
            if (!obj->container) {
                my_xlog(LOG_SEVERE, "check_validity(): Can't create container.\n");
                return false;
            }
        }
        if (attach_data(buf, static_cast<int>(n), obj->container) != 0) {
            my_xlog(LOG_SEVERE, "check_validity(): attach_data() error.\n");
            return false;
        }
        obj->size += static_cast<int>(n);
        if (check_server_headers(&a, obj, obj->container, rq) != 0) {
            my_xlog(LOG_INFO | LOG_DBG, "check_validity(): check_server_headers().\n");
            return false;
        }
    }
    return true;
}

// Replaces the value of the stored header `name` with the 304's, unless a
// client is being sent the object right now (its header list is read
// without a lock).
void refresh_header(mem_obj *old_obj, mem_obj *answer, const char *name) {
    av *fresh = nullptr;
    for (av *a = answer->headers ? answer->headers->next : nullptr; a && !fresh; a = a->next)
        if (header_is(a, name)) fresh = a;
    if (!fresh || !fresh->val) return;
    quib::MutexGuard g(old_obj->lock);
    if (old_obj->readers > 0) return;
    for (av *a = old_obj->headers ? old_obj->headers->next : nullptr; a; a = a->next) {
        if (!header_is(a, name)) continue;
        char *copy = quib::xstrdup(fresh->val, "check_validity(): header value");
        if (!copy) return;
        xfree(a->val);
        a->val = copy;
        return;
    }
}

void take_not_modified(mem_obj *old_obj, mem_obj *answer, const server_answer &a) {
    old_obj->times.date = answer->times.date;
    old_obj->times.age = answer->times.age;
    if (a.flags & (OBJ_HAS_EXPIRES | OBJ_HAS_MAX_AGE)) {
        old_obj->times.expires = answer->times.expires;
        old_obj->times.max_age = answer->times.max_age;
        quib::set_obj_flags(old_obj, a.flags & (OBJ_HAS_EXPIRES | OBJ_HAS_MAX_AGE));
    }
    if (a.flags & OBJ_HAS_LAST_MODIFIED) old_obj->times.last_modified = answer->times.last_modified;
    old_obj->response_time = quib::clock_now();
    old_obj->request_time = answer->request_time;
    refresh_header(old_obj, answer, "Date:");
    refresh_header(old_obj, answer, "Age:");
    refresh_header(old_obj, answer, "Last-Modified:");
}

mem_obj *fail(mem_obj *answer) {
    if (answer) {
        quib::set_obj_flags(answer, OBJ_DEAD);
        leave_obj(answer);
    }
    return nullptr;
}

}  // namespace

static mem_obj *check_validity_impl(int server_so, request *rq, const char *method, mem_obj *obj,
                                   int via_proxy) {
    if (!rq || !obj || server_so < 0) return nullptr;
    if (rq->url.proto && strcasecmp(rq->url.proto, "ftp") == 0) {
        mem_obj *fresh = private_obj(rq);
        if (!fresh) my_xlog(LOG_SEVERE, "check_validity(): Can't create new_obj.\n");
        return fresh;
    }
    const bool client_conditional = rq->flags & RQ_HAS_IF_MOD_SINCE;
    char date[64] = "";
    mk1123time(client_conditional ? rq->if_modified_since : obj->times.date, date, sizeof date);
    if (!date[0]) {
        my_xlog(LOG_SEVERE, "check_validity(): Can't mk1123time.\n");
        return nullptr;
    }
    const std::string extra = std::string("If-Modified-Since: ") + date + "\r\n";
    const parent_settings parent = current_parent();
    if (parent.configured && !parent.auth.empty()) set_rq_text(rq->peer_auth, parent.auth.c_str());
    quib::XPtr<char> text(via_proxy == 1 || parent.configured
                              ? build_parent_request(method, &rq->url, extra.c_str(), rq, 0)
                              : build_direct_request(method, &rq->url, extra.c_str(), rq, 0));
    if (!text) return nullptr;
    if (writet(server_so, text.get(), static_cast<int>(std::strlen(text.get())), kIoTimeout) < 0)
        return nullptr;

    mem_obj *answer = private_obj(rq);
    if (!answer) {
        my_xlog(LOG_SEVERE, "check_validity(): Can't create new_obj.\n");
        return nullptr;
    }
    answer->request_time = quib::clock_now();
    set_non_blocking(server_so, "check_validity");
    server_answer a{};
    if (!read_header_block(server_so, answer, a, rq)) return fail(answer);
    take_answer(answer, a);

    if (answer->status_code == 304) {
        take_not_modified(obj, answer, a);
        set_expiry(rq, obj);
        quib::set_obj_flags(answer, OBJ_DEAD);
        if (!client_conditional) return fail(answer);
        return answer;
    }
    if (answer->status_code == 504 || answer->status_code == 403) {
        quib::set_obj_flags(answer, OBJ_DEAD);
        return answer;
    }
    set_expiry(rq, answer);
    if (answer->status_code == 200) {
        process_vary_headers(answer, rq);
        return answer;
    }
    quib::set_obj_flags(obj, OBJ_DEAD);
    return fail(answer);
}

extern "C" mem_obj *check_validity(int server_so, request *rq, const char *method, mem_obj *obj,
                                   int via_proxy) {
    return quib::guarded_entry("check_validity", static_cast<mem_obj *>(nullptr),
                               [&] { return check_validity_impl(server_so, rq, method, obj, via_proxy); });
}
