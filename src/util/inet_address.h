// Socket addresses of either family as the IPv4-first records keep them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quib {

// ss into v4 (IPv4, also when it came mapped into IPv6 on a dual-stack
// socket) or v6 (a real IPv6 address); the other one is zeroed.
inline void split_address(const sockaddr_storage &ss, sockaddr_in &v4, sockaddr_in6 &v6) {
    std::memset(&v4, 0, sizeof v4);
    std::memset(&v6, 0, sizeof v6);
    if (ss.ss_family == AF_INET) {
        std::memcpy(&v4, &ss, sizeof v4);
        return;
    }
    if (ss.ss_family != AF_INET6) return;
    std::memcpy(&v6, &ss, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        v4.sin_family = AF_INET;
        v4.sin_port = v6.sin6_port;
        std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
        std::memset(&v6, 0, sizeof v6);
    }
}

}  // namespace quib
