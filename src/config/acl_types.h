// Records built by the configuration reader for access control: named ACLs,
// access lists, network and domain entries, day/time windows, domain rules,
// groups, refresh patterns and bind rules.  The reader fills them; the
// matching code reads them under the read side of config_lock.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include "quib/config.h"
#include "quib/util.h"

extern "C" {

struct group;

// Network entry: address in host byte order, stored as written (not masked).
struct cidr_net {
    uint32_t         network;
    int              masklen;
    uint32_t         mask;      // top masklen bits set; 0 for length 0
    struct group    *group;     // owning group (set by sort_networks)
    struct cidr_net *next;
    int              family;    // AF_INET6 for an IPv6 network (network and mask unused), else 0
    uint8_t          network6[16];
};

// Domain entry: lower-cased text; length -1 for "*" (every host).
struct domain_list {
    char               *domain;
    int                 length;
    struct domain_list *next;
};

// Day/time window of `expiretime`, `denytime` and `time` ACLs.
struct denytime {
    int              days;          // DAY_SUN .. DAY_SAT bits
    int              start_minute;
    int              end_minute;
    struct denytime *next;
};

// Up to MAXBADPORTS (first port, count) ranges; a count of 0 ends the table.
#define MAXBADPORTS 10
struct port_range {
    int from;
    int length;
};

#define ACL_URLREGEX      1
#define ACL_PATHREGEX     2
#define ACL_URLREGEXI     3
#define ACL_PATHREGEXI    4
#define ACL_USERCHARSET   5
#define ACL_SRC_IP        6
#define ACL_METHOD        7
#define ACL_PORT          8
#define ACL_DSTDOM        9
#define ACL_DSTDOM_REGEX  10
#define ACL_SRCDOM        11
#define ACL_SRCDOM_REGEX  12
#define ACL_TIME          13
#define ACL_CONTENT_TYPE  14
#define ACL_USERNAME      15
#define ACL_HEADER_SUBSTR 16
#define ACL_DST_IP        17

// Types 1-4 and 10; defined in config/acl_regex.h, the only header that pulls in
// the PCRE2 POSIX wrapper (its regex_t cannot meet glibc's <regex.h>).
struct acl_regex_data;

struct charset;
struct acl_charset_data {     // usercharset
    char            name[16];
    struct charset *cs;       // looked up on first use
};

struct acl_ip_data {          // src_ip, dst_ip
    struct cidr_net  *nets;
    struct cidr_net **sorted; // nets by mask length, longest first
    int               num;
};

struct acl_port_data {        // port
    struct port_range ports[MAXBADPORTS];
};

struct acl_ct_data {          // content_type
    char *ct;
    int   len;
};

struct acl_header_substr_data {
    char *header;
    char *substr;             // NULL when nothing follows the header name
};

// Named ACL.  data points at the record of its type (char* for method,
// domain_list* for dstdom, string_list* for username, denytime* for time),
// or is NULL when the data could not be read: such an ACL never matches.
struct named_acl {
    char              name[32];
    int               type;
    int               id;
    void             *data;
    struct named_acl *next;
};

// One term of an access-list entry.
struct acl_term {
    struct named_acl *acl;
    int               negate;
    struct acl_term  *next;
};

// One access-list entry: matches when all its terms hold.
struct acl_access_entry {
    char                    *text;   // NULL for networks_acl entries
    struct acl_term         *terms;
    struct acl_access_entry *next;
};

// Domain rule of group http/icp sections and peer sections.
#define DOM_RULE_LIST 1
struct dom_rule {
    int                 kind;        // DOM_RULE_LIST
    struct domain_list *domains;
    struct dom_rule    *next;
};

struct group_rules {
    struct dom_rule *allow;
    struct dom_rule *deny;
};

// Module names of auth_mods/redir_mods: name and instance, reference counted.
struct l_mod_call {
    char               mod_name[16];
    int                mod_instance;
    struct l_mod_call *next;
};
struct l_mod_call_list {
    struct l_mod_call *list;
    int                refs;
    quib_mutex_t       lock;
};

struct group {
    char                    *name;
    struct cidr_net         *nets;
    struct domain_list      *srcdomains;
    struct group_rules      *http;       // NULL: no http section
    struct group_rules      *icp;
    struct port_range        badports[MAXBADPORTS];
    int                      bandwidth;
    int                      miss_deny;
    struct l_mod_call_list  *auth_mods;
    struct l_mod_call_list  *redir_mods;
    quib_mutex_t             group_mutex; // bandwidth counters
    struct group            *next;
    struct denytime         *denytimes;
    hash                    *dstdomain_cache; // domain decisions, 128 rows
    struct acl_access_entry *networks_acl;
    int                      maxreqrate;
    int                      per_sess_bw;
    int                      per_ip_bw;
    int                      per_ip_conn;
    int                      has_conn_from;
    struct sockaddr_in       conn_from_sa;
};

struct refresh_pattern {
    int                     acl_id;
    int                     min;
    int                     lmt;         // percent of the last-modified age
    int                     max;
    struct refresh_pattern *next;
};

struct bind_acl {
    char                    *name;       // address text
    struct sockaddr_in       addr;
    int                      resolved;   // 0 until first use, then 1 (ok) or -1
    struct acl_access_entry *access;
    struct bind_acl         *next;
};

}  // extern "C"
