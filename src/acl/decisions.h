// Access decisions made for client requests and outgoing connections from
// the groups, domain rules, windows, refresh patterns and bind rules the
// configuration reader built.  All run under config_lock held for reading.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "config/acl_types.h"
#include "quib/config.h"
#include "quib/request.h"

extern "C" {

// Results of deny_http_access.
#define ACCESS_ALLOWED      0
#define ACCESS_DENIED       1   // no group, no http allow rules, or domain refused
#define ACCESS_PORT_DENIED  2

// Group of the request: the first group whose networks ACL matches, else the
// owner of the most specific group network containing the client address.
group *rq_to_group(request *rq);
// Group owning the most specific network containing the address (network
// byte order); networks ACLs are not consulted.
group *addr_to_group(const struct sockaddr_in *sa);

// The domain and port decision for the request (group NULL: find it).
int deny_http_access(int so, request *rq, group *grp);

// 1 when the host is allowed by the rule lists: the longest allow match must
// be longer than the longest deny match.  No rules at all gives 0.
int domain_rules_allow(const char *host, dom_rule *allow, dom_rule *deny);

// ACCESS_PORT_DENIED when the URL's port lies in one of the ranges (ftp URLs
// to ports 20 and 21 excepted), else ACCESS_ALLOWED.
int check_bad_ports(const request *rq, const port_range *ranges);

// First window of the list matching now (the server clock), or NULL.
denytime *denytime_check(denytime *list);
// Same for a given moment.
denytime *denytime_check_at(denytime *list, time_t when);

// Copies the first pattern whose ACL (looked up by id in acls) matches the
// request into rq->refresh_pattern.  1 when one matched, else 0.
int find_rq_refresh_pattern(request *rq, refresh_pattern *patterns, named_acl *acls);
// Same with the configured patterns and ACLs.
int set_refresh_pattern(request *rq);

// Local address (network byte order) of the first bind rule whose access list
// matches the request, resolved on first use; 0 for no binding.
uint32_t find_bind_acl_addr(request *rq, bind_acl *rules);
uint32_t get_bind_acl_addr(request *rq);

// 1 when the host matches the local domains / the address (network byte
// order) lies in the local networks.
int is_local_dom(const char *host);
int is_local_net(uint32_t addr_net_order);
int is_local_net6(const struct in6_addr *addr);

// Peer rules: 1 when the peer may be used for the host.
int peer_domain_allowed(const char *host, const peer *p);
// Peer access list: its result for the request; 0 when the peer has none.
int peer_access_allowed(request *rq, const peer *p);

// Limits of the group: 1 when the count is over the configured limit
// (0 = no limit).
int per_ip_conn_exceeded(const group *grp, int connections);
int request_rate_exceeded(const group *grp, int requests_this_second);

// Attaches the group's bandwidth, per-session and per-address limits, the
// outgoing address (the group's, else *global_conn_from when given) and the
// hits-only mark to the request.
void attach_group_settings(request *rq, const group *grp,
                           const struct sockaddr_in *global_conn_from);

}  // extern "C"
