// Dispatch of a checked client request: CONNECT, PURGE, the uncached
// pass-through, the memory cache or a fetch from the network.
#include "http/session_dispatch.h"

#include <strings.h>

#include "acl/acl_match.h"
#include "acl/decisions.h"
#include "config/settings.h"
#include "http/dispatch.h"
#include "modules/hooks.h"
#include "http/refusal_page.h"
#include "http/session_rules.h"
#include "http/tls_intercept.h"
#include "cache/conditional.h"
#include "cache/locate_wait.h"
#include "cache/pieces.h"
#include "cache/obj_flags.h"
#include "cache/reuse.h"
#include "quib/cache.h"
#include "quib/log.h"
#include "util/raii.h"
#include "util/clock.h"
#include "config/current.h"

namespace quib {

namespace {

constexpr int kReadLog = LOG_DBG | LOG_FTP | LOG_HTTP;
constexpr int kLookOnly = LOCATE_TAKE_REF;
constexpr int kLookOrCreate = LOCATE_CREATE | LOCATE_TAKE_REF;
// Expired 404 objects are replaced by fresh lookups; each round leaves the
// old object dead, so this only bounds a pathological race.
constexpr int kMaxStaleLookups = 8;

const char *text_or_empty(const char *s) { return s ? s : ""; }

void answer_miss_denied(int so, request *rq) {
    say_bad_request(so, "Please contact cachemaster\n", "Proxy access denied.\n",
                    ERR_ACCESS_DENIED, rq);
}

void answer_no_object(int so, request *rq) {
    my_xlog(LOG_SEVERE, "run_client(): Can't create or find memory object.\n");
    say_bad_request(so, "Can't create memory object.\n", "No memory?", ERR_INTERNAL, rq);
}

// Configuration lists consulted after the checks, from the request's value.
bool stop_cache_applies(request *rq) {
    if (stop_cache_matches(quib::cfg().stop_cache, rq->url.path)) return true;
    return quib::cfg().stop_cache_acl && rq_match_acl_access(quib::cfg().stop_cache_acl, rq);
}

bool always_check_applies(request *rq, mem_obj *obj) {
    if (!quib::cfg().always_check_freshness_acl) return false;
    return obj ? obj_rq_match_acl_access(quib::cfg().always_check_freshness_acl, obj->headers, rq) != 0
               : rq_match_acl_access(quib::cfg().always_check_freshness_acl, rq) != 0;
}

bool always_check_freshness_set() {
    return quib::cfg().always_check_freshness != 0;
}

void mark_for_removal(mem_obj *obj) {
    if (obj) set_obj_flags(obj, OBJ_DEAD);
}

bool expired_not_found(mem_obj *obj) {
    return obj->status_code == 404 && obj_has(obj, OBJ_HAS_EXPIRES) &&
           quib::obj_time(obj->times.expires) < quib::clock_now();
}

// Serves an existing object; the session gives the reference back.
void serve_found(int so, request *rq, mem_obj *obj, int rflags) {
    my_xlog(kReadLog, "run_client(): read <%s:%s:%s> from mem.\n", text_or_empty(rq->url.proto),
            text_or_empty(rq->url.host), text_or_empty(rq->url.path));
    send_from_mem(so, rq, rq->av_pairs, obj, rflags);
}

void fetch_from_net(int so, request *rq, mem_obj *obj, int proto, bool miss_denied) {
    my_xlog(kReadLog, "run_client(): read <%s><%s><%d><%s> from the net.\n",
            text_or_empty(rq->url.proto), text_or_empty(rq->url.host), rq->url.port,
            text_or_empty(rq->url.path));
    if (miss_denied) {
        answer_miss_denied(so, rq);
        mark_for_removal(obj);
    } else if (proto == RQ_PROTO_FTP) {
        ftp_fill_mem_obj(so, rq, rq->av_pairs, obj);
    } else if (proto == RQ_PROTO_HTTP) {
        fill_mem_obj(so, rq, rq->av_pairs, obj, 0, 0, nullptr);
    } else {
        say_bad_request(so, "Unsupported protocol\n", rq->url.proto, ERR_BAD_REQUEST, rq);
        mark_for_removal(obj);
    }
}

// Gives the object reference back when the serving ends.
struct ObjRef {
    mem_obj *obj = nullptr;
    ~ObjRef() { if (obj) leave_obj(obj); }
};

void serve_cacheable(int so, request *rq, const CheckOutcome &checks, int proto) {
    ObjRef ref;
    int rflags = 0;
    // e. hits only: a copy that would need the origin is no hit
    if (rq->flags & RQ_HAS_ONLY_IF_CACHED) {
        ref.obj = locate_in_mem(&rq->url, kLookOnly, nullptr, rq);
        if (!ref.obj) ref.obj = engine::piece_for(rq);
        if (ref.obj) rflags = engine::reuse_flags(rq, ref.obj) & ~RFLAG_BACKGROUND;
        if (!ref.obj || (rflags & RFLAG_MUST_REVALIDATE) || !engine::may_answer_authorized(rq, ref.obj)) {
            send_plain_error(so, 504, "Gateway Timeout. Or not in cache");
            return;
        }
        send_from_mem(so, rq, rq->av_pairs, ref.obj, rflags);
        return;
    }
    // f. revalidation asked for by configuration
    if (proto == RQ_PROTO_HTTP && always_check_freshness_set()) rflags |= RFLAG_MUST_REVALIDATE;

    // g., h. lookup; expired "not found" answers are looked up afresh
    // A miss while the URL's first fetch is under way waits for it.
    int is_new = 0;
    const engine::join_policy join = engine::join_policy_for(rq, checks.miss_denied);
    ref.obj = engine::locate_joining(&rq->url, kLookOrCreate, &is_new, rq, join);
    for (int round = 0; ref.obj && !is_new && expired_not_found(ref.obj) &&
                        round < kMaxStaleLookups;
         ++round) {
        mark_for_removal(ref.obj);
        leave_obj(ref.obj);
        ref.obj = engine::locate_joining(&rq->url, kLookOrCreate, &is_new, rq, join);
    }
    if (!ref.obj) return answer_no_object(so, rq);
    if (is_new) {
        // A range inside a stored piece of the document is answered from it.
        mem_obj *piece = proto == RQ_PROTO_HTTP && !(rflags & RFLAG_MUST_REVALIDATE) &&
                                 !engine::client_conditional(rq)
                             ? engine::piece_for(rq)
                             : nullptr;
        if (piece && !engine::may_answer_authorized(rq, piece)) {
            leave_obj(piece);
            piece = nullptr;
        }
        if (piece) {
            mark_for_removal(ref.obj);
            ObjRef piece_ref{piece};
            return serve_found(so, rq, piece, 0);
        }
        fetch_from_net(so, rq, ref.obj, proto, checks.miss_denied);
        if (obj_has(ref.obj, engine::OBJ_PARTIAL)) engine::file_piece(ref.obj);
        return;
    }
    mem_obj *obj = ref.obj;
    // A copy that may not answer this user's Authorization stays as it is
    // for everyone else; this request goes to the origin on its own.
    if (!engine::may_answer_authorized(rq, obj)) {
        if (checks.miss_denied) answer_miss_denied(so, rq);
        else send_not_cached(so, rq, rq->av_pairs);
        return;
    }
    // The object's freshness and both sides' Cache-Control.
    rflags |= engine::reuse_flags(rq, obj);
    if (!(rflags & RFLAG_MUST_REVALIDATE) && always_check_applies(rq, obj)) {
        rflags |= RFLAG_MUST_REVALIDATE;
        my_xlog(kReadLog, "revalidate object because of always_check_freshness_acl\n");
    }
    if (rflags & RFLAG_MUST_REVALIDATE) rflags &= ~(RFLAG_SERVE_STALE | RFLAG_BACKGROUND);
    serve_found(so, rq, obj, rflags);
}

}  // namespace

void dispatch_request(int so, request *rq, const CheckOutcome &checks) {
    const int proto = request_proto(rq->url.proto);
    rq->proto = static_cast<uint8_t>(proto);
    // a. tunnels
    if (rq->meth == METH_CONNECT) {
        if (checks.miss_denied) answer_miss_denied(so, rq);
        else if (!intercept_connect(so, rq)) send_ssl(so, rq);
        return;
    }
    // b. purges
    if (rq->meth == METH_PURGE) {
        make_purge(so, rq);
        return;
    }
    if (rq->meth == METH_PURGE_SITE || rq->meth == METH_PURGE_SITE_R) {
        int flags = 0;
        call_redir_control_request_chain(so, rq_to_group(rq), rq, &flags);
        return;
    }
    // c. a host is needed from here on
    if (!rq->url.host || !*rq->url.host) {
        say_bad_request(so, "No host part in URL\n", "", ERR_BAD_REQUEST, rq);
        return;
    }
    // d. requests the cache must not keep
    if (proto != RQ_PROTO_FTP &&
        (uncacheable_request(rq) || (!rq->refresh_pattern.valid && stop_cache_applies(rq)))) {
        if (checks.miss_denied) answer_miss_denied(so, rq);
        else send_not_cached(so, rq, rq->av_pairs);
        return;
    }
    serve_cacheable(so, rq, checks, proto);
}

}  // namespace quib
