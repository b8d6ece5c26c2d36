// Socket addresses of either family as the IPv4-first records keep them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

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

// The length connect/bind/sendto take for ss.
inline socklen_t address_length(const sockaddr_storage &ss) {
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Port of ss in host order (0 for an unset address).
inline uint16_t port_of(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
    return 0;
}

inline void set_port(sockaddr_storage &ss, uint16_t port) {
    if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 &>(ss).sin6_port = htons(port);
    else if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in &>(ss).sin_port = htons(port);
}

// Whether ss holds an address at all (not the unset or all-zero one).
inline bool has_address(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr != 0;
    if (ss.ss_family == AF_INET6)
        return !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr);
    return false;
}

// Same family and host address; the ports are not compared.
inline bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                                  &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr);
    return false;
}

// The host address as text ("" for an unset one).
inline std::string host_text(const sockaddr_storage &ss) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, text, sizeof text);
    return text;
}

// An IPv4 address as the family-neutral form.
inline sockaddr_storage widen(const sockaddr_in &v4) {
    sockaddr_storage ss{};
    std::memcpy(&ss, &v4, sizeof v4);
    return ss;
}

}  // namespace quib
