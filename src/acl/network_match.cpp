// Network entries: whether an address lies in a network.
#include "acl/acl_match.h"

extern "C" int net_contains(const cidr_net *net, uint32_t addr) {
    if (net && net->family == AF_INET6) return 0;
    return net && (net->network & net->mask) == (addr & net->mask) ? 1 : 0;
}

extern "C" int net_contains6(const cidr_net *net, const struct in6_addr *addr) {
    if (!net || !addr || net->family != AF_INET6) return 0;
    const uint8_t *a = addr->s6_addr;
    int bits = net->masklen;
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        // A prefix of 20 bits compares two whole bytes, then has 4 bits left and uses mask 0xf0 on
        // the third. Length 0 skips the loop and matches any IPv6 address.
        const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((a[i] & mask) != (net->network6[i] & mask)) return 0;
    }
    return 1;
}

extern "C" cidr_net *sorted_nets_lookup6(cidr_net **sorted, int count, const struct in6_addr *addr) {
    if (!sorted) return nullptr;
    for (int i = 0; i < count; ++i)
        if (net_contains6(sorted[i], addr)) return sorted[i];
    return nullptr;
}

// The first hit wins, so the order of the array decides between overlapping networks.
extern "C" cidr_net *sorted_nets_lookup(cidr_net **sorted, int count, uint32_t addr) {
    if (!sorted) return nullptr;
    for (int i = 0; i < count; ++i)
        if (net_contains(sorted[i], addr)) return sorted[i];
    return nullptr;
}
