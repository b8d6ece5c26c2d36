// Name lookup through the system's resolver, used without name servers.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "dns/resolver.h"

namespace quib::dns {

// Asks getaddrinfo for addresses of one family and hands back the first usable entry, the IPv4
// form in network order as the result and the IPv6 form through out. A null or empty name, a
// failed lookup and a list without a usable entry all end as 0 or false.
uint32_t system_lookup(const char *name) {
    if (!name || !*name) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;   // one entry per address
    addrinfo *found = nullptr;
    // getaddrinfo is thread-safe, unlike gethostbyname.
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 0;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
        sockaddr_in sin;
        // ai_addr is a generic sockaddr pointer; copying the bytes avoids reading them through an
        // unrelated type.
        std::memcpy(&sin, ai->ai_addr, sizeof sin);
        return sin.sin_addr.s_addr;
    }
    return 0;
}

// Writes *out only on success, so a caller that gets false keeps what it had there.
bool system_lookup6(const char *name, in6_addr *out) {
    if (!name || !*name) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return false;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6 || ai->ai_addrlen < sizeof(sockaddr_in6)) continue;
        sockaddr_in6 sin6;
        std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
        *out = sin6.sin6_addr;
        return true;
    }
    return false;
}

}  // namespace quib::dns
