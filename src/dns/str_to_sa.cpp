// str_to_sa: a host name or dotted-decimal address as a socket address.
#include <arpa/inet.h>

#include "dns/resolver.h"
#include "quib/dns.h"
#include "quib/log.h"

extern "C" int str_to_sa(const char *name, struct sockaddr_in *sa) {
    if (!sa) return 1;
    sa->sin_family = AF_INET;
    uint32_t addr = 0;
    if (name && *name) {
        in_addr a;
        // The all-ones address in dotted form is treated as a name, as it is
        // the classic conversion's failure value.
        if (inet_pton(AF_INET, name, &a) == 1 && a.s_addr != INADDR_NONE)
            addr = a.s_addr;
        else if (quib::dns::name_servers_configured()) {
            quib::dns::LookupScope lookup;
            addr = my_gethostbyname(name);
        }
        else
            addr = quib::dns::system_lookup(name);
    }
    if (addr == 0) {
        my_xlog(LOG_DBG | LOG_DNS, "str_to_sa(): %s is not a hostname, not an IP addr\n", name ? name : "(null)");
        return 1;
    }
    sa->sin_addr.s_addr = addr;
    return 0;
}
