// The conditional request of a revalidation: ask the upstream whether the
// cached copy still holds, and read the answer's header block into a new
// private object.
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cache/answer_syntax.h"
#include "cache/c_boundary.h"
#include "cache/conditional.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/hop_by_hop.h"
#include "cache/load_loop.h"
#include "cache/obj_flags.h"
#include "cache/qualified_fields.h"
#include "cache/upstream_reuse.h"
#include "cache/validation.h"
#include "config/current.h"
#include "util/clock.h"
#include "util/monotonic.h"
#include "quib/log.h"

namespace {

using namespace quib::engine;

constexpr int kReadSize = 2048;

// A private object nobody else can find.
mem_obj *private_obj(request *rq) {
    return locate_in_mem(&rq->url, LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY | LOCATE_MEMORY_ONLY,
                         nullptr, rq);
}

// Whether the answer just parsed is an interim one (1xx but 101): the
// final answer follows it, in the bytes after it and what comes next.
bool skip_interim(mem_obj *obj, server_answer &a, std::string &rest) {
    if (a.status < 100 || a.status >= 200 || a.status == 101 || !obj->container) return false;
    for (buff *b = obj->container->next; b; b = b->next) rest.append(b->data, static_cast<size_t>(b->used));
    reset_answer(obj);
    a = server_answer{};
    return true;
}

long long answer_deadline_ms() {
    const int wait = quib::cfg().first_byte_timeout > 0 ? quib::cfg().first_byte_timeout : 60;
    return now_ms() + wait * 1000LL;
}

// Reads the final answer's header block into obj: interim answers before
// it (at most kMaxInterimAnswers, all within first_byte_timeout) are read
// over.  false on any failure.
bool read_header_block(int so, mem_obj *obj, server_answer &a, request *rq) {
    char buf[kReadSize];
    const long long deadline = answer_deadline_ms();
    int interims = 0;
    std::string rest;
    while (!(a.state & ANSWER_HEADERS_DONE)) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            my_xlog(LOG_SEVERE, "check_validity(): select: timed out on new_obj.\n");
            return false;
        }
        pollfd p{so, POLLIN, 0};
        const int rc = rest.empty() ? poll(&p, 1, static_cast<int>(left < kIoTimeout * 1000LL ? left : kIoTimeout * 1000LL))
                                    : 1;
        if (rc < 0) {
            if (errno == EINTR) continue;
            my_xlog(LOG_SEVERE, "check_validity(): select: error on new_obj.\n");
            return false;
        }
        if (rc == 0) {
            my_xlog(LOG_SEVERE, "check_validity(): select: timed out on new_obj.\n");
            return false;
        }
        if (rest.empty() && !(p.revents & POLLIN)) {
            my_xlog(LOG_HTTP | LOG_DBG, "check_validity(): Server closed connection too early.\n");
            return false;
        }
        ssize_t n;
        if (!rest.empty()) {
            n = static_cast<ssize_t>(rest.size() < sizeof buf ? rest.size() : sizeof buf);
            std::memcpy(buf, rest.data(), static_cast<size_t>(n));
            rest.erase(0, static_cast<size_t>(n));
        } else {
            n = recv(so, buf, sizeof buf, MSG_DONTWAIT);
        }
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
        if ((a.state & ANSWER_HEADERS_DONE) && skip_interim(obj, a, rest) && ++interims > kMaxInterimAnswers) {
            my_xlog(LOG_HTTP | LOG_DBG, "check_validity(): Too many interim answers.\n");
            return false;
        }
    }
    return true;
}

// Header fields a 304 never changes in the stored answer: its framing and
// the cache's own lines.
bool keeps_stored(av *a) {
    return header_is(a, "Content-Length:") || header_is(a, "Transfer-Encoding:") ||
           header_is(a, "Content-Range:") || is_internal_header(a);
}

// Takes the 304's header fields into the stored list: a field present in
// both gets the new value, a new one is appended.  Only while no client is
// being sent the object (its header list is read without a lock); the row
// lock keeps lookups, which read the list too, away meanwhile.
bool merge_headers(mem_obj *old_obj, mem_obj *answer) {
    url_row *row = old_obj->row;
    if (!row) return false;
    quib::MutexGuard r(row->lock);
    quib::MutexGuard g(old_obj->lock);
    if (old_obj->readers > 0) return false;
    const hop_by_hop hop(answer->headers ? answer->headers->next : nullptr);
    for (av *n = answer->headers ? answer->headers->next : nullptr; n; n = n->next) {
        if (!n->attr || keeps_stored(n) || hop.contains(n->attr)) continue;
        av *stored = nullptr;
        for (av *a = old_obj->headers ? old_obj->headers->next : nullptr; a && !stored; a = a->next)
            if (a->attr && strcasecmp(a->attr, n->attr) == 0) stored = a;
        if (!stored) {
            put_av_pair(&old_obj->headers, n->attr, n->val ? n->val : "");
            continue;
        }
        char *copy = quib::xstrdup(n->val ? n->val : "", "check_validity(): header value");
        if (!copy) continue;
        xfree(stored->val);
        stored->val = copy;
    }
    // What private="..." names is not kept, whichever answer brought it.
    std::string not_kept;
    withhold_private_fields(old_obj, &not_kept);
    // A stored copy written later carries the merged fields.
    quib::set_obj_flags(old_obj, OBJ_HEADER_REWRITTEN);
    return true;
}

// The freshness of the merged header list, as if it had just arrived.
void reread_freshness(mem_obj *obj) {
    server_answer a{};
    a.status = obj->status_code;
    for (av *h = obj->headers ? obj->headers->next : nullptr; h; h = h->next) {
        if (!h->attr || is_internal_header(h)) continue;
        std::string line = std::string(h->attr) + ' ' + (h->val ? h->val : "");
        analyze_header(line.data(), &a);
    }
    constexpr uint32_t kFreshness = OBJ_HAS_EXPIRES | OBJ_HAS_MAX_AGE | OBJ_HAS_S_MAXAGE |
                                    OBJ_EXPIRY_COMPUTED | OBJ_MUST_REVALIDATE | OBJ_PROXY_REVALIDATE |
                                    OBJ_ALWAYS_REVALIDATE | OBJ_HAS_LAST_MODIFIED;
    quib::clear_obj_flags(obj, kFreshness);
    quib::set_obj_flags(obj, a.flags & kFreshness);
    quib::set_obj_time(obj->times.expires, a.expires);
    quib::set_obj_time(obj->times.max_age, a.max_age);
    if (a.last_modified) quib::set_obj_time(obj->times.last_modified, a.last_modified);
    obj->stale_while_revalidate = a.stale_while_revalidate;
    obj->stale_if_error = a.stale_if_error;
}

}  // namespace

namespace quib::engine {

// RFC 9111 sections 4.3.4 and 4.3.5: a 304, or a HEAD answer that matches
// the stored one, refreshes the stored answer's fields (all but the
// framing) and with them its freshness.
void refresh_stored_copy(request *rq, mem_obj *old_obj, mem_obj *answer) {
    const uint32_t answer_flags = quib::obj_flags(answer).load();
    quib::set_obj_time(old_obj->times.date, answer->times.date);
    quib::set_obj_time(old_obj->times.age, answer->times.age);
    if (merge_headers(old_obj, answer)) {
        reread_freshness(old_obj);
    } else if (answer_flags & (OBJ_HAS_EXPIRES | OBJ_HAS_MAX_AGE)) {
        quib::set_obj_time(old_obj->times.expires, answer->times.expires);
        quib::set_obj_time(old_obj->times.max_age, answer->times.max_age);
        quib::set_obj_flags(old_obj, answer_flags & (OBJ_HAS_EXPIRES | OBJ_HAS_MAX_AGE));
    }
    quib::set_obj_time(old_obj->response_time, quib::clock_now());
    quib::set_obj_time(old_obj->request_time, answer->request_time);
    if (quib::obj_has(old_obj, OBJ_EXPIRY_COMPUTED) && !quib::obj_has(old_obj, OBJ_HAS_MAX_AGE))
        quib::clear_obj_flags(old_obj, OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED);
    // set_expiry judges a new answer; the stored one stays stored.
    const bool kept_before = !quib::obj_has(old_obj, OBJ_NO_CACHE);
    set_expiry(rq, old_obj);
    if (kept_before) quib::clear_obj_flags(old_obj, OBJ_NO_CACHE);
}

}  // namespace quib::engine

namespace {

// The conditions that go upstream with the stored validators.
std::string stored_conditions(mem_obj *obj) {
    std::string extra;
    if (const char *etag = stored_header(obj, "ETag:"); etag && *etag && !std::strpbrk(etag, "\r\n"))
        extra += std::string("If-None-Match: ") + etag + "\r\n";
    const char *lm = stored_header(obj, "Last-Modified:");
    if (lm && *lm && !std::strpbrk(lm, "\r\n")) {
        extra += std::string("If-Modified-Since: ") + lm + "\r\n";
    } else {
        char date[64] = "";
        mk1123time(obj->times.date, date, sizeof date);
        if (!date[0]) {
            my_xlog(LOG_SEVERE, "check_validity(): Can't mk1123time.\n");
            return extra;
        }
        extra += std::string("If-Modified-Since: ") + date + "\r\n";
    }
    return extra;
}

mem_obj *fail(mem_obj *answer) {
    if (answer) {
        quib::set_obj_flags(answer, OBJ_DEAD);
        leave_obj(answer);
    }
    return nullptr;
}

}  // namespace

namespace quib::engine {

validation ask_upstream(int server_so, request *rq, const char *method, mem_obj *obj, int via_proxy,
                        bool client_condition, bool keep_open) {
    validation v;
    if (!rq || !obj || server_so < 0) return v;
    if (rq->url.proto && strcasecmp(rq->url.proto, "ftp") == 0) {
        v.answer = private_obj(rq);
        if (!v.answer) my_xlog(LOG_SEVERE, "check_validity(): Can't create new_obj.\n");
        return v;
    }
    // The client's own condition travels in its header lines.
    const std::string extra = client_condition ? std::string() : stored_conditions(obj);
    const parent_settings parent = current_parent();
    if (parent.configured && !parent.auth.empty()) set_rq_text(rq->peer_auth, parent.auth.c_str());
    quib::XPtr<char> built(via_proxy == 1 || parent.configured
                               ? build_parent_request(method, &rq->url, extra.c_str(), rq, 0)
                               : build_direct_request(method, &rq->url, extra.c_str(), rq, 0));
    if (!built) return v;
    std::string text(built.get());
    if (keep_open) keep_connection_open(text);
    if (writet(server_so, text.data(), static_cast<int>(text.size()), kIoTimeout) < 0) {
        v.gone = true;
        return v;
    }
    // A kept connection the server closed meanwhile ends before the answer
    // starts; the caller may ask again on a new one.
    if (keep_open && answer_starts(server_so, kIoTimeout * 1000LL) == answer_start::gone) {
        v.gone = true;
        return v;
    }

    mem_obj *answer = private_obj(rq);
    if (!answer) {
        my_xlog(LOG_SEVERE, "check_validity(): Can't create new_obj.\n");
        return v;
    }
    answer->request_time = quib::clock_now();
    set_non_blocking(server_so, "check_validity");
    server_answer a{};
    if (!read_header_block(server_so, answer, a, rq)) {
        fail(answer);
        return v;
    }
    take_answer(answer, a);

    if (answer->status_code == 304) {
        quib::set_obj_flags(answer, OBJ_DEAD);
        v.reusable = keep_open && bodiless_answer_reusable(answer);
        if (client_condition) {
            v.answer = answer;  // the client's 304, passed on
            return v;
        }
        refresh_stored_copy(rq, obj, answer);
        fail(answer);
        v.not_modified = true;
        return v;
    }
    if (answer->status_code == 504 || answer->status_code == 403) {
        quib::set_obj_flags(answer, OBJ_DEAD);
        v.answer = answer;
        return v;
    }
    set_expiry(rq, answer);
    if (answer->status_code == 200) process_vary_headers(answer, rq);
    v.answer = answer;
    return v;
}

}  // namespace quib::engine

static mem_obj *check_validity_impl(int server_so, request *rq, const char *method, mem_obj *obj,
                                   int via_proxy) {
    if (!rq) return nullptr;
    return quib::engine::ask_upstream(server_so, rq, method, obj, via_proxy,
                                      quib::engine::client_conditional(rq))
        .answer;
}

extern "C" mem_obj *check_validity(int server_so, request *rq, const char *method, mem_obj *obj,
                                   int via_proxy) {
    return quib::guarded_entry("check_validity", static_cast<mem_obj *>(nullptr),
                               [&] { return check_validity_impl(server_so, rq, method, obj, via_proxy); });
}
