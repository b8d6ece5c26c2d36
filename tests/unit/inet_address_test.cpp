// Accepted addresses of the dual-stack listener as the sessions keep them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "util/inet_address.h"

namespace {

// Builds the kind of address a dual-stack socket hands out on accept: a sockaddr_in6 inside a
// zeroed sockaddr_storage. A text that inet_pton rejects fails the test and is shown in the
// message.
sockaddr_storage v6(const char *text, uint16_t port) {
    sockaddr_storage ss{};
    auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    return ss;
}

TEST(SplitAddress, MappedIpv4BecomesIpv4) {
    sockaddr_in v4;
    sockaddr_in6 six;
    quib::split_address(v6("::ffff:10.1.2.3", 4321), v4, six);
    EXPECT_EQ(v4.sin_family, AF_INET);
    EXPECT_EQ(ntohl(v4.sin_addr.s_addr), 0x0a010203u);
    EXPECT_EQ(ntohs(v4.sin_port), 4321);
    EXPECT_EQ(six.sin6_family, 0);
}

TEST(SplitAddress, RealIpv6StaysIpv6) {
    sockaddr_in v4;
    sockaddr_in6 six;
    quib::split_address(v6("2001:db8::5", 80), v4, six);
    EXPECT_EQ(six.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(six.sin6_port), 80);
    // v4 was never initialized here, so a zero family and address must have been written by
    // split_address.
    EXPECT_EQ(v4.sin_family, 0);
    EXPECT_EQ(v4.sin_addr.s_addr, 0u);
}

TEST(SplitAddress, PlainIpv4AndUnknownFamilies) {
    sockaddr_storage ss{};
    auto &a = reinterpret_cast<sockaddr_in &>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001);
    sockaddr_in v4;
    sockaddr_in6 six;
    quib::split_address(ss, v4, six);
    EXPECT_EQ(ntohl(v4.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(six.sin6_family, 0);
    ss.ss_family = AF_UNIX;
    quib::split_address(ss, v4, six);
    EXPECT_EQ(v4.sin_family, 0);
    EXPECT_EQ(six.sin6_family, 0);
}

}  // namespace
