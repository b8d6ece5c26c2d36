// The server's own host name and domain: they qualify bare host names and
// name this proxy in generated headers.
#pragma once

#include <cstddef>

extern "C" {
// Sets host_name and the domain from the system host name and the `bind` and
// `connect_from` settings.  Runs in the configuration cycle.
void init_domain_name(void);
}

namespace quib::dns {

constexpr size_t kDomainNameSize = 121;

// The domain with its leading ".", or "" when none is known.
const char *domain_name();

// init_domain_name() with its inputs given: the system host name and the
// two settings (nullptr when unset).
void init_domain_name_from(const char *system_host_name, const char *bind, const char *connect_from);

}  // namespace quib::dns
