// Text of an address: dotted decimal for IPv4, RFC 5952 form for IPv6.
#include <arpa/inet.h>

#include <cstring>
#include <cstdio>

#include "quib/dns.h"

// The caller owns the returned xmalloc'ed text. Null comes back for a null sa or a failed
// allocation.
extern "C" char *my_inet_ntoa(struct sockaddr_in *sa) {
    if (!sa) return nullptr;
    constexpr int kSize = 20;
    auto *text = static_cast<char *>(xmalloc(kSize, "my_inet_ntoa(): text"));
    if (!text) return nullptr;
    // s_addr is in network order, so its bytes in memory order are the dotted parts on any host.
    const auto *b = reinterpret_cast<const unsigned char *>(&sa->sin_addr.s_addr);
    std::snprintf(text, kSize, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

extern "C" char *my_inet_ntop(const struct sockaddr_storage *ss) {
    if (!ss) return nullptr;
    char text[INET6_ADDRSTRLEN] = "";
    // Any family other than AF_INET6 is read as a sockaddr_in.
    if (ss->ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(ss)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(ss)->sin_addr, text, sizeof text);
    // Counts the terminator, so the copy below is a complete string.
    const size_t n = std::strlen(text) + 1;
    auto *out = static_cast<char *>(xmalloc(n, "my_inet_ntop(): text"));
    if (out) std::memcpy(out, text, n);
    return out;
}
