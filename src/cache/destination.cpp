/*
 * Picks the socket address for an origin connection, taking the one already judged for the
 * request's own host and resolving any other name afresh.
 */
#include "cache/destination.h"

#include <cstring>

#include "quib/dns.h"
#include "util/inet_address.h"

namespace quib {

bool destination_address(const request *rq, const char *host, sockaddr_storage *ss) {
    if (!ss) return false;
    std::memset(ss, 0, sizeof *ss);
    if (!host || !*host) return false;
    const bool judged = rq && (rq->flags & RQ_DST_JUDGED) && rq->url.host &&
                        std::strcmp(rq->url.host, host) == 0;
    // A judged host is not looked up again even when its record is empty; the has_address check
    // then refuses it.
    if (judged) {
        if (rq->dst_sa6.sin6_family == AF_INET6) std::memcpy(ss, &rq->dst_sa6, sizeof rq->dst_sa6);
        else std::memcpy(ss, &rq->dst_sa, sizeof rq->dst_sa);
    } else if (str_to_ss(host, ss) != 0) {
        return false;
    }
    // 0.0.0.0 and :: reach this machine itself: no destination.
    return has_address(*ss);
}

}  // namespace quib
