// Dotted-decimal text of an IPv4 address.
#include <cstdio>

#include "quib/dns.h"

extern "C" char *my_inet_ntoa(struct sockaddr_in *sa) {
    if (!sa) return nullptr;
    constexpr int kSize = 20;
    auto *text = static_cast<char *>(xmalloc(kSize, "my_inet_ntoa(): text"));
    if (!text) return nullptr;
    const auto *b = reinterpret_cast<const unsigned char *>(&sa->sin_addr.s_addr);
    std::snprintf(text, kSize, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}
