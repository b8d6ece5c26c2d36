// Turning host names into IPv4 addresses: the server's own DNS client over
// UDP with its cache, used when name servers are configured.
#pragma once

#include <netinet/in.h>

#include <cstdint>

extern "C" {
// Address of name in network order, 0 on failure.  Asks the configured name
// servers unless the cache has the name.
uint32_t my_gethostbyname(const char *name);
}

namespace quib::dns {

// How long the client waits for answers.  The defaults are the server's
// behaviour; tests shorten them.
struct RetryPolicy {
    int first_wait_ms = 1000;       // first read; doubled after every read
    int max_wait_ms = 30000;
    int tries = 10;                 // sends of the query
    int next_server_wait_ms = 500;  // before asking the further servers too
};

void set_retry_policy(const RetryPolicy &policy);
RetryPolicy retry_policy();

// The lookups of one request: while the outermost scope of a thread lives,
// every query made in it (each server, A and AAAA, a name tried again
// later) ends within dns_timeout of the scope's first query.
class LookupScope {
public:
    LookupScope();
    ~LookupScope();
    LookupScope(const LookupScope &) = delete;
    LookupScope &operator=(const LookupScope &) = delete;
};

// True when the configuration names at least one name server (read under
// config_lock).
bool name_servers_configured();

// The system's resolver (no name servers configured): first IPv4 address of
// name in network order, 0 when there is none.
uint32_t system_lookup(const char *name);
// The same for an IPv6 address (AAAA); false when there is none.
bool system_lookup6(const char *name, in6_addr *out);
// The server's own DNS client for an AAAA record, through the cache.
bool query_aaaa(const char *name, in6_addr *out);

}  // namespace quib::dns
