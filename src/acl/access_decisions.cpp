// The domain and port decision of a request for its group, and the rule
// lists it shares with the neighbour caches.
#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "acl/acl_match.h"
#include "acl/decisions.h"
#include "util/client_text.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/clock.h"

namespace {

// Decision kept in a group's domain cache (freed with xfree with the group).
struct domain_decision {
    int    allowed;
    time_t when;
};

// Longest domain entry matched over all rules; the earlier rule on a tie.
int longest_match(dom_rule *rules, const char *host) {
    int best = -2;   // below the length of "*" (-1): nothing matched
    for (dom_rule *r = rules; r; r = r->next) {
        if (r->kind != DOM_RULE_LIST) continue;
        const domain_list *d = match_domain(r->domains, host);
        if (!d) continue;
        // "*" matches every host but loses to any named domain.
        if (d->length > best) best = d->length;
    }
    return best;
}

bool rules_allow(const char *host, dom_rule *allow, dom_rule *deny) {
    const int allow_len = longest_match(allow, host);
    const int deny_len = longest_match(deny, host);
    if (allow_len == -2) return false;   // only a deny match, or neither
    if (deny_len == -2) return true;     // only an allow match
    return deny_len < allow_len;         // both: the more specific one decides
}

// The host with this machine's domain appended when it has no dot.  The
// host is judged whole: a cut one could lose the very suffix a rule refuses
// (the request parser bounds its length).  An IPv6 literal is no name to
// qualify.
std::string qualified_host(std::string_view host) {
    std::string h(host);
    if (h.find('.') != std::string::npos || h.find(':') != std::string::npos) return h;
    const char *dot = std::strchr(host_name, '.');
    if (dot) h.append(dot);
    return h;
}

// Cached decision for the host: 1 allowed, 0 refused, -1 not cached.
int cached_decision(group *grp, const std::string &host) {
    if (!grp->dstdomain_cache) return -1;
    hash_entry *he = nullptr;
    if (hash_get(grp->dstdomain_cache, host.c_str(), &he) != 0 || !he) return -1;
    const auto *d = static_cast<const domain_decision *>(he->data);
    const int result = d ? d->allowed : -1;
    hash_release(grp->dstdomain_cache, he);
    return result;
}

void cache_decision(group *grp, const std::string &host, bool allowed) {
    if (!grp->dstdomain_cache) return;
    auto *d = static_cast<domain_decision *>(
        xmalloc(sizeof(domain_decision), "cache_decision(): 1"));
    if (!d) return;   // the decision simply stays uncached
    d->allowed = allowed ? 1 : 0;
    d->when = quib::clock_now();
    hash_entry *he = nullptr;
    if (hash_put(grp->dstdomain_cache, host.c_str(), d, &he) != 0) {
        xfree(d);   // another thread cached the same decision first
        return;
    }
    hash_release(grp->dstdomain_cache, he);
}

}  // namespace

extern "C" int domain_rules_allow(const char *host, dom_rule *allow, dom_rule *deny) {
    if (!allow && !deny) return 0;
    return rules_allow(host, allow, deny) ? 1 : 0;
}

extern "C" int check_bad_ports(const request *rq, const port_range *ranges) {
    if (!rq || !ranges || ranges[0].length == 0) return ACCESS_ALLOWED;
    const int port = rq->url.port;
    if (rq->url.proto && strcasecmp(rq->url.proto, "ftp") == 0 && (port == 20 || port == 21))
        return ACCESS_ALLOWED;
    for (int i = 0; i < MAXBADPORTS && ranges[i].length != 0; ++i)
        if (port >= ranges[i].from && port < ranges[i].from + ranges[i].length)
            return ACCESS_PORT_DENIED;
    return ACCESS_ALLOWED;
}

extern "C" int deny_http_access(int so, request *rq, group *grp) {
    (void)so;
    if (!rq || !rq->url.host) return ACCESS_ALLOWED;
    const std::string host = qualified_host(rq->url.host);
    const std::string client = quib::client_address_text(*rq);

    if (!grp) grp = rq_to_group(rq);
    if (!grp) {
        my_xlog(LOG_NOTICE, "deny_http_access(): No group for address %s - access denied\n",
                client.c_str());
        return ACCESS_DENIED;
    }
    my_xlog(LOG_DBG, "deny_http_access(): Connect from %s - group [%s] allowed.\n",
            client.c_str(), grp->name ? grp->name : "");
    if (!grp->http || !grp->http->allow) {
        my_xlog(LOG_NOTICE,
                "deny_http_access(): No http or http->allow for address %s - access denied\n",
                client.c_str());
        return ACCESS_DENIED;
    }

    int allowed = cached_decision(grp, host);
    if (allowed < 0) {
        allowed = rules_allow(host.c_str(), grp->http->allow, grp->http->deny) ? 1 : 0;
        cache_decision(grp, host, allowed != 0);
    }
    if (!allowed) return ACCESS_DENIED;
    return check_bad_ports(rq, grp->badports);
}
