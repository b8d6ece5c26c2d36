// Domain lists: which entry of a list a host name falls under.
#include <cctype>
#include <cstring>
#include <string_view>

#include "acl/acl_match.h"

namespace {

char lower_char(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// True when the entry equals the host or a tail of it that starts after a dot.
bool entry_covers(const domain_list &entry, std::string_view host) {
    const auto len = static_cast<size_t>(entry.length);
    if (!entry.domain || len > host.size() || len == 0) return false;
    const std::string_view tail = host.substr(host.size() - len);
    for (size_t i = 0; i < len; ++i)
        if (lower_char(tail[i]) != entry.domain[i]) return false;
    return len == host.size() || host[host.size() - len - 1] == '.';
}

}  // namespace

extern "C" domain_list *match_domain(domain_list *list, const char *host) {
    if (!host || !*host) return nullptr;
    std::string_view h(host);
    if (h.back() == '.') h.remove_suffix(1);
    domain_list *best = nullptr;
    for (domain_list *d = list; d; d = d->next) {
        if (d->length == -1) return d;
        if (d->length < 0) continue;
        if (best && d->length <= best->length) continue;
        if (entry_covers(*d, h)) best = d;
    }
    return best;
}
