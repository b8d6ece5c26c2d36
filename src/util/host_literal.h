// The one form a request's host takes before any rule judges it: address
// literals in their canonical text (an IPv4 address carried in an IPv6 one
// as that IPv4 address), names checked against the length limits of DNS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <string_view>

namespace quib {

// The longest name a request may carry, and the longest label in it.
inline constexpr size_t kMaxHostName = 255;
inline constexpr size_t kMaxHostLabel = 63;

// The IPv4 address an IPv6 one carries: IPv4-mapped (::ffff:a.b.c.d) or
// IPv4-compatible (::a.b.c.d, but not :: and ::1, which are IPv6's own).
inline bool ipv4_inside(const in6_addr &a, in_addr *v4) {
    const unsigned char *b = a.s6_addr;
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    const bool mapped = b[10] == 0xff && b[11] == 0xff;
    if (!mapped) {
        if (b[10] != 0 || b[11] != 0) return false;
        uint32_t low;
        std::memcpy(&low, b + 12, 4);
        if (ntohl(low) <= 1) return false;
    }
    if (v4) std::memcpy(&v4->s_addr, b + 12, 4);
    return true;
}

enum class HostForm {
    Name,         // a host name, within the limits
    Address,      // an address literal, now in its canonical text
    Unspecified,  // 0.0.0.0 or :: in any spelling: no destination
    Invalid,      // too long, a label too long, an empty label or a control byte
};

// Judges host (lower case, an IPv6 literal without its brackets) and
// rewrites an address literal into its canonical text: dotted quad for
// IPv4 (also for the short and numeric forms inet_aton reads, so that
// "127.1" and "2130706433" are 127.0.0.1), inet_ntop's form for IPv6, and
// the IPv4 address for a mapped or compatible IPv6 one.
inline HostForm canonical_host(std::string &host) {
    if (host.empty()) return HostForm::Invalid;
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7f) return HostForm::Invalid;
    in6_addr a6;
    if (host.find(':') != std::string::npos && inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        in_addr v4;
        char text[INET6_ADDRSTRLEN];
        if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return HostForm::Unspecified;
        if (ipv4_inside(a6, &v4)) {
            if (v4.s_addr == 0) return HostForm::Unspecified;
            inet_ntop(AF_INET, &v4, text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &a6, text, sizeof text);
        }
        host = text;
        return HostForm::Address;
    }
    in_addr a4;
    // A trailing dot is still the same address for inet_aton's reader.
    std::string numeric = host;
    if (numeric.size() > 1 && numeric.back() == '.') numeric.pop_back();
    if (numeric.find_first_not_of("0123456789abcdefx.") == std::string::npos && inet_aton(numeric.c_str(), &a4) != 0) {
        if (a4.s_addr == 0) return HostForm::Unspecified;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a4, text, sizeof text);
        host = text;
        return HostForm::Address;
    }
    if (host.size() > kMaxHostName) return HostForm::Invalid;
    size_t start = 0;
    for (;;) {
        const size_t dot = host.find('.', start);
        const size_t len = (dot == std::string::npos ? host.size() : dot) - start;
        if (len > kMaxHostLabel) return HostForm::Invalid;
        // An empty label is allowed only as the root's trailing dot.
        if (len == 0 && !(dot == std::string::npos && start > 0)) return HostForm::Invalid;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return HostForm::Name;
}

}  // namespace quib
