// Matching of named ACLs, access lists, domain lists and networks against
// client requests.  Everything here only reads the records the configuration
// reader built (acl_types.h); callers hold config_lock for reading.
#pragma once

#include <stdint.h>

#include "config/acl_types.h"
#include "quib/module.h"
#include "quib/request.h"

extern "C" {

// 1 when the ACL matches the request, else 0.  An ACL without data never
// matches; a content_type ACL never matches in this request-only form.
int rq_match_named_acl(request *rq, named_acl *acl);

// Document form: the document is given by its stored reply header list.
// Differs from the request form only for content_type.
int obj_rq_match_named_acl(av *doc_headers, named_acl *acl, request *rq);

// The ACL of that id in the list, or NULL.
named_acl *named_acl_by_id(named_acl *list, int id);

// 1 at the first entry whose terms all hold; the request's matched_acl is
// then replaced by a copy of the entry's text ("" for networks_acl entries).
// An empty list does not match.
int rq_match_acl_access(acl_access_entry *list, request *rq);

// Document form of rq_match_acl_access; records nothing into the request.
int obj_rq_match_acl_access(acl_access_entry *list, av *doc_headers, request *rq);

// Best matching domain entry for the host: "*" at once, otherwise the
// longest entry equal to the host or to a dot-separated tail of it (the
// first of equal length).  NULL for an empty host or no match.
domain_list *match_domain(domain_list *list, const char *host);

// 1 when the network contains the address (host byte order).
int net_contains(const cidr_net *net, uint32_t addr);

// First network of the array (sorted longest mask first) that contains the
// address (host byte order), or NULL.
cidr_net *sorted_nets_lookup(cidr_net **sorted, int count, uint32_t addr);
// The same for an IPv6 address and the IPv6 networks.
int net_contains6(const cidr_net *net, const struct in6_addr *addr);
cidr_net *sorted_nets_lookup6(cidr_net **sorted, int count, const struct in6_addr *addr);

// The day/time window rule: weekday 0 = Sunday .. 6 = Saturday, minute of the
// day 0..1439.
int window_matches_at(const denytime *w, int weekday, int minute);
// The window rule for a moment of the server clock (local time).
int window_matches(const denytime *w, time_t when);

}  // extern "C"
