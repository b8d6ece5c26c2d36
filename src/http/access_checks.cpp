// Admission and access checks of the client session.
#include "http/access_checks.h"

#include <arpa/inet.h>

#include <cstring>

#include "acl/acl_match.h"
#include "acl/decisions.h"
#include "cache/destination.h"
#include "config/settings.h"
#include "util/outgoing.h"
#include "http/client_address.h"
#include "http/rq_hash.h"
#include "util/client_text.h"
#include "modules/hooks.h"
#include "http/refusal_page.h"
#include "http/request_rate.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/raii.h"
#include "util/xstrdup.h"
#include "util/clock.h"
#include "config/current.h"

namespace quib {

namespace {

constexpr const char kContact[] = "Please contact cachemaster\n";
constexpr const char kProxyDenied[] = "Proxy access denied.\n";

std::string address_text(const request *rq) {
    return client_address_text(*rq);
}

// Sets the tag and source of a refused request and sends nothing; the page is up to the caller. A
// null source leaves rq->source as it was.
void deny(request *rq, const char *source) {
    set_rq_tag(rq, "TCP_DENIED");
    if (source) set_rq_text(rq->source, source);
}

// The page for a deny_http_access result.
void answer_access_refusal(int so, request *rq, int result) {
    switch (result) {
    case ACCESS_PORT_DENIED:
        say_bad_request(so, "<font color=red>Access denied for requestsd port.\n</font>", "",
                        ERR_BAD_PORT, rq);
        break;
    case ACCESS_DENIED:
        say_bad_request(so, "<font color=red>Access denied for requested domain.\n</font>", "",
                        ERR_DENIED_DOMAIN, rq);
        break;
    case 3:  // method refused
        say_bad_request(so, "<font color=red>Access denied for requestsd method.\n</font>", "",
                        ERR_BAD_PORT, rq);
        break;
    default:
        say_bad_request(so, kContact, kProxyDenied, ERR_ACCESS_DENIED, rq);
        break;
    }
}

// Gives the request its own counted reference to the group's redirector modules. A request that
// already holds one returns first, so it is not counted twice; the count changes under the
// modules' own lock.
void take_redir_mods(request *rq, group *g) {
    if (rq->redir_mods || !g->redir_mods) return;
    MutexGuard lock(g->redir_mods->lock);
    g->redir_mods->refs++;
    rq->redir_mods = g->redir_mods;
}

// A request without an address record counts as 0 connections, since ip_connections returns 0 for
// it.
bool connections_over_limit(const group *g, const request *rq) {
    return per_ip_conn_exceeded(g, ip_connections(rq)) != 0;
}

void answer_connection_limit(int so, request *rq) {
    say_bad_request(so, kContact, "Connections limit.", ERR_ACCESS_DENIED, rq);
}

}  // namespace

// A client without a group passes here; run_access_checks refuses it later with its own page.
bool early_connection_limit(int so, request *rq) {
    group *g = rq_to_group(rq);
    if (!g || !connections_over_limit(g, rq)) return false;
    answer_connection_limit(so, rq);
    return true;
}

void resolve_destination(request *rq) {
    if (!quib::cfg().dst_ip_acl_present) return;
    const char *host = rq->url.host;
    if (!host || !*host) {
        // A URL without a host falls back to the first Host header. The stored attribute name
        // includes the colon, and its value may still be null or empty, which is tested again
        // below.
        for (av *a = rq->av_pairs; a; a = a->next) {
            if (a->attr && strcasecmp(a->attr, "host:") == 0) {
                host = a->val;
                break;
            }
        }
    }
    // Cleared before the exits below, so that a second call after a rewrite cannot leave the
    // previous host's address or flag behind when the new name is missing or does not resolve.
    std::memset(&rq->dst_sa, 0, sizeof rq->dst_sa);
    std::memset(&rq->dst_sa6, 0, sizeof rq->dst_sa6);
    rq->dst_sa.sin_family = AF_INET;
    rq->flags &= ~RQ_DST_JUDGED;
    if (!host || !*host) return;
    // The origin connection goes to the address judged here (and to none
    // when the name did not resolve now).
    if (rq->url.host && host == rq->url.host) rq->flags |= RQ_DST_JUDGED;
    sockaddr_storage ss;
    if (str_to_ss(host, &ss) != 0) return;
    if (ss.ss_family == AF_INET6) std::memcpy(&rq->dst_sa6, &ss, sizeof rq->dst_sa6);
    else rq->dst_sa.sin_addr = reinterpret_cast<const sockaddr_in &>(ss).sin_addr;
}

CheckOutcome run_access_checks(int so, request *rq) {
    // Starts as Finish, so a bare "return out" below ends the session with no access-log line.
    // Each Denied or Pass is set explicitly.
    CheckOutcome out;
    // These two flags outlive a pass of the loop and bound it: each module chain can ask for one
    // recheck, so there are at most three passes.
    bool redirectors_done = false;
    bool auth_done = false;
    // The request's pinned configuration holds the groups and lists: no lock
    // is held while the redirector and authentication modules run.
    for (;;) {
        // a. the client's group
        group *g = rq_to_group(rq);
        if (!g) {
            say_bad_request(so, kContact, "No group found. Proxy access denied.\n",
                            ERR_ACCESS_DENIED, rq);
            my_xlog(LOG_SEVERE, "run_client(): No group found. %s - access banned.\n",
                    address_text(rq).c_str());
            return out;  // Finish
        }
        // b. destination domain, port, method
        if (int r = deny_http_access(so, rq, g); r != 0) {
            my_xlog(LOG_NOTICE | LOG_DBG, "run_client(): Access banned.\n");
            answer_access_refusal(so, rq, r);
            deny(rq, nullptr);
            out.result = CheckResult::Denied;
            return out;
        }
        // c. deny times
        if (g->denytimes && denytime_check(g->denytimes)) {
            say_bad_request(so,
                            "<font color=red>Your access to proxy service denied at this "
                            "time.\n</font>",
                            "", ERR_ACCESS_DENIED, rq);
            deny(rq, "DENY_TIME");
            out.result = CheckResult::Denied;
            return out;
        }
        // d. redirectors, once per request
        if (!redirectors_done) {
            redirectors_done = true;
            take_redir_mods(rq, g);
            int flags = 0;
            if (call_redir_chain(so, g, rq, &flags) != 0) {
                my_xlog(LOG_DBG | LOG_HTTP, "run_client(): check_redirect denied.\n");
                deny(rq, "REDIR_MOD");
                out.result = CheckResult::Denied;
                return out;
            }
            // The module has sent the answer itself. Denied is used here so that the session still
            // writes its log line, with TCP_REDIR telling it from a refusal.
            if (flags & MODFLAG_ANSWERED) {
                my_xlog(LOG_DBG | LOG_HTTP, "run_client(): check_redirect finished req.\n");
                set_rq_tag(rq, "TCP_REDIR");
                set_rq_text(rq->source, "REDIR_MOD");
                out.result = CheckResult::Denied;
                return out;
            }
            // The rewritten request starts over at the group lookup. For example, pass one runs a
            // to d, pass two runs a to c, skips d and goes on to e; a recheck asked for there
            // makes pass three run a to c and then f.
            if (flags & MODFLAG_RECHECK) {
                resolve_destination(rq);  // the rewritten host is judged anew
                continue;
            }
        }
        // e. authentication, once per request
        if (!auth_done) {
            auth_done = true;
            int flags = 0;
            // Only a return of 1 refuses; other values let the request go on.
            if (call_auth_chain(so, g, rq, &flags) == 1) {
                // The page is sent only when the module has not answered, so the client does not
                // get two responses.
                if (!(flags & MODFLAG_ANSWERED))
                    say_bad_request(so, kContact, kProxyDenied, ERR_ACCESS_DENIED, rq);
                deny(rq, "AUTH_MOD");
                out.result = CheckResult::Denied;
                return out;
            }
            if (flags & MODFLAG_RECHECK) {
                resolve_destination(rq);
                continue;
            }
        }
        // f. acl_deny
        if (quib::cfg().acl_deny && rq_match_acl_access(quib::cfg().acl_deny, rq)) {
            say_bad_request(so, kContact, rq->matched_acl ? rq->matched_acl : "", ERR_ACL_DENY,
                            rq);
            return out;  // Finish
        }
        // g. refresh pattern
        if (!rq->refresh_pattern.valid) set_refresh_pattern(rq);
        // h. group settings
        {
            // Held across the call because a pointer into the shared connect_from is passed, and
            // released before any page is sent below.
            ReadGuard config(config_lock);  // connect_from is published apart
            attach_group_settings(rq, g, quib::connect_from.enabled ? &quib::connect_from.sa : nullptr);
        }
        // Refuses nothing here: the caller gets the flag along with the result.
        out.miss_denied = g->miss_deny != 0;
        // i. second connection limit
        if (connections_over_limit(g, rq)) {
            answer_connection_limit(so, rq);
            return out;  // Finish
        }
        // j. request rate: over the limit closes without a word
        if (g->maxreqrate > 0 &&
            request_rate_exceeded(g, count_group_request(g, quib::clock_now())))
            return out;  // Finish
        // The only way to Pass. The rate is counted last and only for groups with a positive
        // maxreqrate, so requests refused by an earlier step do not use it up.
        out.result = CheckResult::Pass;
        return out;
    }
}

}  // namespace quib
