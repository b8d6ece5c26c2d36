// host_name and the domain name of this server.
#include "dns/domain_name.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "dns/settings_view.h"
#include "quib/dns.h"
#include "quib/log.h"

extern "C" {
// HOST_NAME_SIZE has to equal kDomainNameSize, because set_field() accepts only arrays of that
// size.
char host_name[HOST_NAME_SIZE];
}

namespace quib::dns {
namespace {

char the_domain[kDomainNameSize];

// Copies src into a 121-byte field, cut at 120 characters.
void set_field(char (&field)[kDomainNameSize], std::string_view src) {
    size_t n = std::min(src.size(), kDomainNameSize - 1);
    std::memcpy(field, src.data(), n);
    field[n] = '\0';
}

bool is_dotted_address(const char *s) {
    in_addr a;
    return inet_pton(AF_INET, s, &a) == 1;
}

// Rules 2 and 3: a configured local name with a domain part.
bool take_domain_from(const char *setting) {
    if (!setting || !*setting || is_dotted_address(setting)) return false;
    const char *dot = std::strchr(setting, '.');
    if (!dot) return false;
    // Keeps the leading dot: "proxy.example.org" gives ".example.org".
    set_field(the_domain, dot);
    if (host_name[0] && !std::strchr(host_name, '.')) {
        // A bare system name keeps its own label: "box" becomes "box.example.org". The separate
        // string keeps source and destination from overlapping in set_field().
        std::string joined = std::string(host_name) + the_domain;
        set_field(host_name, joined);
    } else {
        set_field(host_name, setting);
    }
    return true;
}

void log_result(int rule) {
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "init_domain_name(): %d: host_name = `%s' domain_name = `%s'\n",
            rule, host_name, the_domain);
}

}  // namespace

const char *domain_name() { return the_domain; }

// The first source with a domain wins: system name, then bind, then connect_from. The log line
// carries the number of the rule that applied.
void init_domain_name_from(const char *system_host_name, const char *bind, const char *connect_from) {
    set_field(host_name, system_host_name ? system_host_name : "");
    // Cleared so that a repeated run does not keep an earlier domain.
    the_domain[0] = '\0';
    if (const char *dot = std::strchr(host_name, '.')) {
        set_field(the_domain, dot);
        log_result(1);
    } else if (take_domain_from(bind)) {
        log_result(2);
    } else if (take_domain_from(connect_from)) {
        log_result(3);
    } else {
        // No domain was found: host_name stays bare or empty.
        log_result(4);
    }
}

}  // namespace quib::dns

extern "C" void init_domain_name(void) {
    char name[HOST_NAME_SIZE] = {};
    // The last byte stays zero, so a truncated name is still terminated. On failure the empty name
    // lets the settings decide.
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    quib::dns::init_domain_name_from(name, quib::dns::bind_setting(), quib::dns::connect_from_setting());
}
