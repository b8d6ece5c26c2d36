// The configuration-driven choices made per request besides the domain
// decision: deny times, refresh patterns, bind addresses, local domains and
// networks, neighbour rules and the group's limits.
#include <arpa/inet.h>

#include "acl/acl_match.h"
#include "acl/decisions.h"
#include "config/settings.h"
#include "quib/dns.h"
#include "util/raii.h"
#include "util/clock.h"
#include "config/current.h"

namespace {
// Bind rules are shared by every session thread under the read side of
// config_lock; the first-use resolution is the one write, serialised here.
// The name is resolved outside the lock (the resolver takes config_lock and
// may wait on the network): two threads that both find it unresolved both
// ask, and the first answer stays.
quib::Mutex bind_resolve_lock{quib::LockRank::bind_resolve};

uint32_t bind_rule_address(bind_acl *rule) {
    {
        quib::MutexGuard g(bind_resolve_lock);
        if (rule->resolved != 0) return rule->resolved > 0 ? rule->addr.sin_addr.s_addr : 0;
    }
    sockaddr_in sa{};
    const bool ok = rule->name && str_to_sa(rule->name, &sa) == 0;
    quib::MutexGuard g(bind_resolve_lock);
    if (rule->resolved == 0) {
        rule->addr = ok ? sa : sockaddr_in{};
        rule->resolved = ok ? 1 : -1;
    }
    return rule->resolved > 0 ? rule->addr.sin_addr.s_addr : 0;
}
}  // namespace

// Windows are tried in list order and the first that covers the moment is returned; an empty list
// gives null.
extern "C" denytime *denytime_check_at(denytime *list, time_t when) {
    for (denytime *w = list; w; w = w->next)
        if (window_matches(w, when)) return w;
    return nullptr;
}

extern "C" denytime *denytime_check(denytime *list) {
    return denytime_check_at(list, quib::clock_now());
}

// The first pattern whose ACL exists and matches is copied into the request; a pattern naming an
// unknown ACL id is passed over. With result 0 the request's own refresh_pattern is left as it
// was.
extern "C" int find_rq_refresh_pattern(request *rq, refresh_pattern *patterns, named_acl *acls) {
    if (!rq) return 0;
    for (refresh_pattern *p = patterns; p; p = p->next) {
        named_acl *acl = named_acl_by_id(acls, p->acl_id);
        if (!acl || !rq_match_named_acl(rq, acl)) continue;
        rq->refresh_pattern.min = p->min;
        rq->refresh_pattern.lmt = p->lmt;
        rq->refresh_pattern.max = p->max;
        rq->refresh_pattern.valid = 1;
        return 1;
    }
    return 0;
}

extern "C" int set_refresh_pattern(request *rq) {
    const quib::Configuration &c = quib::cfg();
    return find_rq_refresh_pattern(rq, c.global_refresh_pattern, c.named_acls);
}

// The first rule whose access list matches settles the answer, even when its name did not resolve:
// the result is then 0 and later rules are not consulted.
extern "C" uint32_t find_bind_acl_addr(request *rq, bind_acl *rules) {
    for (bind_acl *b = rules; b; b = b->next)
        if (rq_match_acl_access(b->access, rq)) return bind_rule_address(b);
    return 0;
}

extern "C" uint32_t get_bind_acl_addr(request *rq) { return find_bind_acl_addr(rq, quib::cfg().bind_acl_list); }

extern "C" int is_local_dom(const char *host) {
    return match_domain(quib::cfg().local_domains, host) != nullptr ? 1 : 0;
}

// Takes the address as it stands in a sockaddr; the lookup needs host order, so it is converted
// here.
extern "C" int is_local_net(uint32_t addr_net_order) {
    const quib::Configuration &c = quib::cfg();
    return sorted_nets_lookup(c.local_networks_sorted, c.local_networks_sorted_counter, ntohl(addr_net_order)) != nullptr
               ? 1 : 0;
}

extern "C" int is_local_net6(const struct in6_addr *addr) {
    const quib::Configuration &c = quib::cfg();
    return sorted_nets_lookup6(c.local_networks_sorted, c.local_networks_sorted_counter, addr) != nullptr ? 1 : 0;
}

extern "C" int peer_domain_allowed(const char *host, const peer *p) {
    return p ? domain_rules_allow(host, p->allow, p->deny) : 0;
}

// A peer without an access list yields 0, the same as one whose list does not match.
extern "C" int peer_access_allowed(request *rq, const peer *p) {
    if (!p || !p->access) return 0;
    return rq_match_acl_access(p->access, rq);
}

// A limit of zero or less means no limit. The limit itself is still allowed: with per_ip_conn 10,
// the tenth connection passes and the eleventh is reported.
extern "C" int per_ip_conn_exceeded(const group *grp, int connections) {
    return grp && grp->per_ip_conn > 0 && connections > grp->per_ip_conn ? 1 : 0;
}

extern "C" int request_rate_exceeded(const group *grp, int requests_this_second) {
    return grp && grp->maxreqrate > 0 && requests_this_second > grp->maxreqrate ? 1 : 0;
}

// Only settings the group really has are written, so a zero bandwidth value leaves what the
// request already carried. RQ_HAS_BANDWIDTH also makes relay_answer_body use its small slices.
extern "C" void attach_group_settings(request *rq, const group *grp,
                                      const struct sockaddr_in *global_conn_from) {
    if (!rq || !grp) return;
    if (grp->bandwidth) rq->flags |= RQ_HAS_BANDWIDTH;
    if (grp->per_sess_bw) rq->sess_bw = grp->per_sess_bw;
    if (grp->per_ip_bw) {
        rq->ip_bw = grp->per_ip_bw;
        rq->flags |= RQ_HAS_IP_BANDWIDTH;
    }
    // The group's source address goes before the global one; with neither, conn_from_sa is not
    // touched.
    if (grp->has_conn_from) rq->conn_from_sa = grp->conn_from_sa;
    else if (global_conn_from) rq->conn_from_sa = *global_conn_from;
    if (grp->miss_deny) rq->flags |= RQ_HAS_ONLY_IF_CACHED;
}
