// Which group a client request belongs to.
#include <arpa/inet.h>

#include "acl/acl_match.h"
#include "acl/decisions.h"
#include "config/settings.h"
#include "config/current.h"

// sorted_nets_lookup compares in host byte order, hence the ntohl on the socket address.
extern "C" group *addr_to_group(const struct sockaddr_in *sa) {
    if (!sa) return nullptr;
    const quib::Configuration &c = quib::cfg();
    cidr_net *net = sorted_nets_lookup(c.sorted_networks_ptr, c.sorted_networks_cnt, ntohl(sa->sin_addr.s_addr));
    return net ? net->group : nullptr;
}

extern "C" group *rq_to_group(request *rq) {
    if (!rq) return nullptr;
    // A matching networks ACL wins over any network, whatever its mask.
    const quib::Configuration &c = quib::cfg();
    // When the ACLs of several groups match, the group earliest in the list is taken, so list
    // order matters.
    for (group *g = c.groups; g; g = g->next)
        if (g->networks_acl && rq_match_acl_access(g->networks_acl, rq)) return g;
    // Family AF_INET6 in client_sa6 is what selects the IPv6 lookup; with another value there the
    // IPv4 address in client_sa decides.
    if (rq->client_sa6.sin6_family == AF_INET6) {
        cidr_net *net = sorted_nets_lookup6(c.sorted_networks_ptr, c.sorted_networks_cnt, &rq->client_sa6.sin6_addr);
        return net ? net->group : nullptr;
    }
    return addr_to_group(&rq->client_sa);
}
