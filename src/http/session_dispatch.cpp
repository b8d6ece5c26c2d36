// The steps of a checked request, from its road to its delivery: CONNECT,
// PURGE, the uncached pass-through, the memory cache or a fetch from the
// network.  Each step returns the next (http/request_steps.h).
#include "http/request_steps.h"

#include <strings.h>

#include "acl/acl_match.h"
#include "acl/decisions.h"
#include "config/settings.h"
#include "http/dispatch.h"
#include "modules/hooks.h"
#include "http/refusal_page.h"
#include "http/session_rules.h"
#include "http/tls_intercept.h"
#include "cache/client_conn.h"
#include "cache/conditional.h"
#include "cache/found_serving.h"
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

void read_from_mem_log(const request *rq) {
    my_xlog(kReadLog, "run_client(): read <%s:%s:%s> from mem.\n", text_or_empty(rq->url.proto),
            text_or_empty(rq->url.host), text_or_empty(rq->url.path));
}

// Gives the new object's piece to the table of pieces when its load kept one.
RequestStep fetched(RequestState &s) {
    if (obj_has(s.object.obj, engine::OBJ_PARTIAL)) engine::file_piece(s.object.obj);
    return RequestStep::Deliver;
}

// An existing object in s.object: the request's revalidation flags from its
// freshness and both sides' Cache-Control.
RequestStep found_existing(RequestState &s) {
    request *rq = s.rq;
    mem_obj *obj = s.object.obj;
    // A copy that may not answer this user's Authorization stays as it is
    // for everyone else; this request goes to the origin on its own.
    if (!engine::may_answer_authorized(rq, obj)) return RequestStep::Pass;
    s.rflags |= engine::reuse_flags(rq, obj);
    if (!(s.rflags & RFLAG_MUST_REVALIDATE) && always_check_applies(rq, obj)) {
        s.rflags |= RFLAG_MUST_REVALIDATE;
        my_xlog(kReadLog, "revalidate object because of always_check_freshness_acl\n");
    }
    if (s.rflags & RFLAG_MUST_REVALIDATE) s.rflags &= ~(RFLAG_SERVE_STALE | RFLAG_BACKGROUND);
    s.found = obj;
    read_from_mem_log(rq);
    return RequestStep::Hit;
}

}  // namespace

RequestStep step_route(RequestState &s) {
    request *rq = s.rq;
    s.proto = request_proto(rq->url.proto);
    rq->proto = static_cast<uint8_t>(s.proto);
    if (rq->meth == METH_CONNECT) {
        if (!s.checks.miss_denied) return RequestStep::Intercept;
        answer_miss_denied(s.so, rq);
        return RequestStep::Deliver;
    }
    if (rq->meth == METH_PURGE) return RequestStep::Purge;
    if (rq->meth == METH_PURGE_SITE || rq->meth == METH_PURGE_SITE_R) return RequestStep::PurgeSite;
    // a host is needed from here on
    if (!rq->url.host || !*rq->url.host) {
        say_bad_request(s.so, "No host part in URL\n", "", ERR_BAD_REQUEST, rq);
        return RequestStep::Deliver;
    }
    // requests the cache must not keep
    if (s.proto != RQ_PROTO_FTP &&
        (uncacheable_request(rq) || (!rq->refresh_pattern.valid && stop_cache_applies(rq))))
        return RequestStep::Pass;
    if (rq->flags & RQ_HAS_ONLY_IF_CACHED) return RequestStep::HitOnly;
    return RequestStep::LookUp;
}

RequestStep step_intercept(RequestState &s) {
    return intercept_connect(s.so, s.rq) ? RequestStep::Deliver : RequestStep::Tunnel;
}

RequestStep step_tunnel(RequestState &s) {
    send_ssl(s.so, s.rq);
    return RequestStep::Deliver;
}

RequestStep step_purge(RequestState &s) {
    make_purge(s.so, s.rq);
    return RequestStep::Deliver;
}

RequestStep step_purge_site(RequestState &s) {
    int flags = 0;
    call_redir_control_request_chain(s.so, rq_to_group(s.rq), s.rq, &flags);
    return RequestStep::Deliver;
}

RequestStep step_pass(RequestState &s) {
    if (s.checks.miss_denied) answer_miss_denied(s.so, s.rq);
    else send_not_cached(s.so, s.rq, s.rq->av_pairs);
    return RequestStep::Deliver;
}

// Hits only: a copy that would need the origin is no hit.
RequestStep step_hit_only(RequestState &s) {
    request *rq = s.rq;
    s.object.obj = locate_in_mem(&rq->url, kLookOnly, nullptr, rq);
    if (!s.object.obj) s.object.obj = engine::piece_for(rq);
    mem_obj *obj = s.object.obj;
    if (obj) s.rflags = engine::reuse_flags(rq, obj) & ~RFLAG_BACKGROUND;
    if (!obj || (s.rflags & RFLAG_MUST_REVALIDATE) || !engine::may_answer_authorized(rq, obj)) {
        send_plain_error(s.so, 504, "Gateway Timeout. Or not in cache");
        return RequestStep::Deliver;
    }
    s.found = obj;
    return RequestStep::Hit;
}

// The URL's object: found, created, or (a miss while the URL's first fetch
// is under way) the one that fetch fills; expired "not found" answers are
// looked up afresh.
RequestStep step_look_up(RequestState &s) {
    request *rq = s.rq;
    // revalidation asked for by configuration
    if (s.proto == RQ_PROTO_HTTP && always_check_freshness_set()) s.rflags |= RFLAG_MUST_REVALIDATE;
    int is_new = 0;
    const engine::join_policy join = engine::join_policy_for(rq, s.checks.miss_denied);
    s.object.obj = engine::locate_joining(&rq->url, kLookOrCreate, &is_new, rq, join);
    for (int round = 0; s.object.obj && !is_new && expired_not_found(s.object.obj) &&
                        round < kMaxStaleLookups;
         ++round) {
        mark_for_removal(s.object.obj);
        s.object.reset();
        s.object.obj = engine::locate_joining(&rq->url, kLookOrCreate, &is_new, rq, join);
    }
    if (!s.object.obj) {
        answer_no_object(s.so, rq);
        return RequestStep::Deliver;
    }
    if (!is_new) return found_existing(s);
    // A range inside a stored piece of the document is answered from it.
    if (s.proto == RQ_PROTO_HTTP && !(s.rflags & RFLAG_MUST_REVALIDATE) && !engine::client_conditional(rq))
        return RequestStep::Piece;
    return RequestStep::Miss;
}

RequestStep step_piece(RequestState &s) {
    request *rq = s.rq;
    s.piece.obj = engine::piece_for(rq);
    if (s.piece.obj && !engine::may_answer_authorized(rq, s.piece.obj)) s.piece.reset();
    if (!s.piece.obj) return RequestStep::Miss;
    mark_for_removal(s.object.obj);
    s.found = s.piece.obj;
    s.rflags = 0;
    read_from_mem_log(rq);
    return RequestStep::Hit;
}

RequestStep step_hit(RequestState &s) {
    engine::found_serving how{s.rflags, 0};
    const bool served = engine::serve_if_fresh(s.so, s.rq, s.found, how);
    s.rflags = how.rflags;
    s.start_ms = how.start_ms;
    return served ? RequestStep::Deliver : RequestStep::Revalidate;
}

RequestStep step_revalidate(RequestState &s) {
    engine::serve_revalidated(s.so, s.rq, s.found, engine::found_serving{s.rflags, s.start_ms});
    return RequestStep::Deliver;
}

RequestStep step_miss(RequestState &s) {
    request *rq = s.rq;
    my_xlog(kReadLog, "run_client(): read <%s><%s><%d><%s> from the net.\n",
            text_or_empty(rq->url.proto), text_or_empty(rq->url.host), rq->url.port,
            text_or_empty(rq->url.path));
    if (s.checks.miss_denied) {
        answer_miss_denied(s.so, rq);
        mark_for_removal(s.object.obj);
    } else if (s.proto == RQ_PROTO_FTP) {
        return RequestStep::FtpMiss;
    } else if (s.proto == RQ_PROTO_HTTP) {
        fill_mem_obj(s.so, rq, rq->av_pairs, s.object.obj, 0, 0, nullptr);
    } else {
        say_bad_request(s.so, "Unsupported protocol\n", rq->url.proto, ERR_BAD_REQUEST, rq);
        mark_for_removal(s.object.obj);
    }
    return fetched(s);
}

RequestStep step_ftp_miss(RequestState &s) {
    ftp_fill_mem_obj(s.so, s.rq, s.rq->av_pairs, s.object.obj);
    return fetched(s);
}

}  // namespace quib
