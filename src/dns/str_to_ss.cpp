// str_to_ss: a host name or an address of either family as a socket
// address.  A names come first (the IPv4 paths are the tried ones); a name
// with none is looked up for AAAA.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "dns/resolver.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/host_literal.h"

namespace {

// An IPv6 address that carries an IPv4 one is that IPv4 address: a socket
// of the IPv4 family reaches it, and the IPv4 rules judge it.
void settle_family(sockaddr_storage *ss) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    in_addr v4;
    if (ss->ss_family != AF_INET6 || !quib::ipv4_inside(sin6->sin6_addr, &v4)) return;
    std::memset(ss, 0, sizeof *ss);
    auto *sin = reinterpret_cast<sockaddr_in *>(ss);
    sin->sin_family = AF_INET;
    sin->sin_addr = v4;
}

}  // namespace

extern "C" int str_to_ss(const char *name, struct sockaddr_storage *ss) {
    if (!ss) return 1;
    std::memset(ss, 0, sizeof *ss);
    if (!name || !*name) return 1;
    std::string host(name);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        settle_family(ss);
        return 0;
    }
    quib::dns::LookupScope lookup;  // A and AAAA within one dns_timeout
    if (str_to_sa(host.c_str(), reinterpret_cast<sockaddr_in *>(ss)) == 0) return 0;
    std::memset(ss, 0, sizeof *ss);
    const bool found = quib::dns::name_servers_configured() ? quib::dns::query_aaaa(host.c_str(), &sin6->sin6_addr)
                                                            : quib::dns::system_lookup6(host.c_str(), &sin6->sin6_addr);
    if (!found) return 1;
    sin6->sin6_family = AF_INET6;
    settle_family(ss);
    return 0;
}
