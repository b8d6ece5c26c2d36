// Building and releasing the access-control records of acl_types.h, as the
// configuration reader does for its statements.  All run under config_lock
// held for writing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/acl_types.h"

namespace quib::acl {

// Allocation of zeroed records and string copies through xmalloc.
void *alloc_zeroed(size_t size, const char *what);
template <typename T> T *alloc_record(const char *what) {
    return static_cast<T *>(alloc_zeroed(sizeof(T), what));
}
char *copy_text(std::string_view text, const char *what);
std::string lower(std::string_view text);

// Network entry from "a.b.c.d/len" (missing parts 0, parts after the fourth
// ignored).  Returns false when the mask length is outside 0..32 (*masklen
// holds it then).
bool parse_network(std::string_view text, uint32_t *address, int *masklen);
uint32_t mask_for_length(int masklen);
cidr_net *make_network(uint32_t address, int masklen);
// An IPv6 network "addr/len" (len 0..128, 128 when absent); false when the
// text is not one.
bool parse_network6(std::string_view text, uint8_t address[16], int *masklen);
cidr_net *make_network6(const uint8_t address[16], int masklen);
void free_networks(cidr_net *n);
// Array of the list's entries sorted by mask length, longest first (xmalloc'ed).
cidr_net **sort_network_list(cidr_net *list, int *count);

// Domain entry: lower-cased, "*" gets length -1.
domain_list *make_domain(std::string_view word);
void free_domains(domain_list *d);
// Domain rule from a dstdomain word list ("include:FILE" as first word reads
// the file, one domain per line).
dom_rule *make_dom_rule(const std::vector<std::string> &words);
void free_dom_rules(dom_rule *r);
void free_group_rules(group_rules *r);

// Day/time window from a word list (days..., time); never null but on
// allocation failure.
denytime *make_window(const std::vector<std::string> &words);
void free_windows(denytime *w);
// Day name (sun..sat, all; letter case free) -> day bits, or -1.
int day_bits_of(std::string_view name);
// Day-set words ("mon", "fri:mon", "mon,wed:thu") -> day bits or -1.
int day_range_bits(std::string_view from, std::string_view to);

// Named ACLs (the `acl` statement): parses the text after the keyword and
// appends the ACL to named_acls, or reports why it was dropped.
void parse_named_acl(const char *text);
named_acl *find_named_acl(const char *name);
named_acl *find_named_acl_by_id(int id);
void free_named_acls(named_acl *a);

// Access lists: appends one entry to *list, or none (reported).
void parse_acl_access(acl_access_entry **list, const char *text);
void parse_networks_acl(acl_access_entry **list, const std::vector<std::string> &words);
void free_acl_access(acl_access_entry *list);

void parse_refresh_pattern(const char *name, int min, const char *percent, int max);
void free_refresh_patterns(refresh_pattern *p);
void parse_bind_acl(const char *text);
void free_bind_acls(bind_acl *b);

// Module-name lists of auth_mods/redir_mods.
l_mod_call_list *make_mod_list(const std::vector<std::string> &names, bool with_instances);
void unref_mod_list(l_mod_call_list *l);

// Resolves a dotted address or host name to an IPv4 address (port 0).
bool resolve_ipv4(const char *name, sockaddr_in *sa);

}  // namespace quib::acl
