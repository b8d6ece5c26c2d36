// Network entries: whether an address lies in a network.
#include "acl/acl_match.h"

extern "C" int net_contains(const cidr_net *net, uint32_t addr) {
    return net && (net->network & net->mask) == (addr & net->mask) ? 1 : 0;
}

extern "C" cidr_net *sorted_nets_lookup(cidr_net **sorted, int count, uint32_t addr) {
    if (!sorted) return nullptr;
    for (int i = 0; i < count; ++i)
        if (net_contains(sorted[i], addr)) return sorted[i];
    return nullptr;
}
