// Process-wide settings set by the configuration reading (the exported ones
// are in quib/config.h).  Written only under config_lock held for writing,
// read under its read side.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "config/acl_types.h"
#include "quib/config.h"
#include "quib/util.h"

extern "C" {

#define CONFIG_PATH_LEN 260   // text (259) settings
#define CONFIG_HOST_LEN 64    // text (63) settings
#define MAX_NAMESERVERS 5

// Debug log and access log: name ("" = none), rotation count and size, buffering.
extern char logfile[CONFIG_PATH_LEN];
extern int  logfile_num;
extern int  logfile_size;
extern int  logfile_buffered;
extern char accesslog[CONFIG_PATH_LEN];
extern int  accesslog_num;
extern int  accesslog_size;
extern int  accesslog_buffered;

extern char statistics[CONFIG_PATH_LEN];   // "" = none
extern char pidfile[CONFIG_PATH_LEN];      // "" = none

// Resolver name servers (port 53) and how many are configured.
extern struct sockaddr_in ns_sa[MAX_NAMESERVERS];
extern int ns_configured;

extern char  connect_from[CONFIG_HOST_LEN]; // "" = none, lower-cased
extern char *bind_addr;                     // `bind`, NULL = any address
extern uint16_t icp_port;                   // default 3130
extern int   icp_timeout;                   // microseconds, default 1000000
extern int   negative_cache;                // seconds, 0 = off
extern int   keep_alive_timeout;            // seconds an idle client connection is kept; 0 = one request each
extern int   keep_alive_requests;           // requests per client connection; 0 = no limit
extern char  icons_host[CONFIG_PATH_LEN];
extern char  icons_port[16];                // decimal text of the port, or ""
extern char  icons_path[CONFIG_PATH_LEN];
extern int   always_check_freshness;
extern struct acl_access_entry *always_check_freshness_acl;
extern int   force_http11;
extern int   force_completion;              // percent, default 75
extern int   first_byte_timeout;            // seconds an upstream may take to answer, default 60
extern int   last_modified_factor;          // default 10
extern int   default_expire_value;          // seconds, default 604800
extern int   max_expire_value;              // seconds, default 14400
extern int   ftp_expire_value;              // seconds, default 604800
extern int   default_expire_interval;       // seconds, default 3600
extern struct denytime *expiretime;         // NULL = expire may run any time
extern int   disk_low_free;                 // percent, default 5
extern int   disk_ok_free;                  // percent, default 6
extern char  parent_host[CONFIG_HOST_LEN];  // "" = no parent
extern int   parent_port;
extern char *parent_auth;                   // Base64 of user:password, or NULL
extern struct domain_list *local_domains;
extern struct cidr_net    *local_networks;
extern struct cidr_net   **local_networks_sorted;   // by mask length, longest first
extern int                 local_networks_sorted_counter;
extern string_list *stop_cache;
extern struct acl_access_entry *stop_cache_acl;
extern int64_t maxresident;                 // bytes, default 1048576
extern int   minresident;                   // bytes, default 0
extern int64_t mem_max_val;                 // bytes (lo_mark_val is exported)
extern int64_t hi_mark_val;
// Which memory settings the reading in progress set itself.
struct memory_marks_given_rec {
    bool mem_max, lo_mark, hi_mark;
};
extern struct memory_marks_given_rec marks_given;
extern int   swap_advance;                  // percent, at least 1
extern int   insert_x_forwarded_for;        // default 1
extern int   insert_via;                    // default 1
extern int   fetch_with_client_speed;       // default 1
extern int   dont_cache_without_last_modified;
extern char *anon_ftp_passw;                // NULL = built-in default
extern int   start_red;
extern int   refuse_at;
extern char *chroot_dir;                    // `chroot`, refused at start-up
extern int   blacklist_len;                 // `blacklist`, stored only
extern struct acl_access_entry *acl_allow;
extern struct acl_access_entry *acl_deny;

// Access control built by the reading.
extern struct named_acl       *named_acls;
extern int                     dst_ip_acl_present;  // any dst_ip ACL defined
extern struct refresh_pattern *global_refresh_pattern;
extern struct bind_acl        *bind_acl_list;
extern struct group           *groups;
extern struct cidr_net       **sorted_networks_ptr; // all group networks, longest mask first
extern int                     sorted_networks_cnt;

}  // extern "C"
