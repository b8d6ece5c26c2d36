// One reading of the configuration file as a value: every setting, ACL,
// group and rule the reading produced, never changed once published.  The
// reader builds it in place (building()).  The settings a directive writes
// take their defaults from the directive table (config/directives.cpp); the
// other members from their initialisers.
//
// The value owns its lists and frees them when the last holder lets go, so
// a request that took it at its start can use it to its end while a newer
// one is in force.  Records that carry runtime state (the peers' counters
// and down state, the storages' descriptors and maps) stay in the ABI
// lists `peers` and `storages` under config_lock; a group's bandwidth
// mutex and domain-decision cache are the group record's own and live
// exactly as long as the value does.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "config/settings.h"

namespace quib {

struct Configuration {
    Configuration();
    ~Configuration();
    Configuration(const Configuration &) = delete;
    Configuration &operator=(const Configuration &) = delete;

    // Copied to the plug-ins' globals at publication (quib/config.h).
    uint16_t http_port;
    int64_t  lo_mark_val;
    char    *quib_user = nullptr;

    char logfile[CONFIG_PATH_LEN] = {};
    int  logfile_num = 0;
    int  logfile_size = 0;
    int  logfile_buffered = 0;
    char accesslog[CONFIG_PATH_LEN] = {};
    int  accesslog_num = 0;
    int  accesslog_size = 0;
    int  accesslog_buffered = 0;
    char statistics[CONFIG_PATH_LEN] = {};
    char pidfile[CONFIG_PATH_LEN] = {};
    struct sockaddr_in ns_sa[MAX_NAMESERVERS] = {};
    int  ns_configured = 0;
    char connect_from[CONFIG_HOST_LEN] = {};
    char *bind_addr = nullptr;
    uint16_t icp_port;
    int  icp_timeout;
    int  log_icp_queries;   // answered ICP queries go to the access log
    int  negative_cache;
    int  keep_alive_timeout;
    int  keep_alive_requests;
    // Seconds: a request head complete from its first byte (a new
    // connection's from its accept); a client taking no byte of its answer;
    // one name lookup across every server and record type; a failed lookup
    // remembered (0: not at all).
    int  request_timeout;
    int  send_timeout;
    int  dns_timeout;
    int  dns_negative_ttl;
    char icons_host[CONFIG_PATH_LEN] = {};
    char icons_port[16] = {};
    char icons_path[CONFIG_PATH_LEN] = {};
    int  always_check_freshness;
    struct acl_access_entry *always_check_freshness_acl = nullptr;
    int  force_http11;
    int  force_completion;
    int  first_byte_timeout;
    int  server_header_limit;   // bytes of an upstream answer's header block
    int  hit_for_pass_time;
    int  last_modified_factor;
    int  default_expire_value;
    int  max_expire_value;
    int  ftp_expire_value;
    int  default_expire_interval;
    struct denytime *expiretime = nullptr;
    int  disk_low_free;
    int  disk_ok_free;
    char parent_host[CONFIG_HOST_LEN] = {};
    int  parent_port = 0;
    char *parent_auth = nullptr;
    int  parent_tls = 0;         // `parent HOST PORT tls`: the parent is reached over TLS
    std::vector<std::string> tls_peers;  // names of the peers reached over TLS (`tls;` in their section)

    // TLS: the HTTPS proxy port with its certificate and key, and the CA
    // store origins and parents are verified against (empty: the system's).
    uint16_t https_port;
    std::string tls_cert;
    std::string tls_key;
    std::string tls_ca_file;
    std::string tls_ca_dir;

    // TLS interception of CONNECT: the CA that signs the certificates made
    // for intercepted names, where they are kept, and the ordered rules.
    std::string tls_ca_cert;
    std::string tls_ca_key;
    std::string tls_cert_cache_dir;
    struct TlsRule {
        bool intercept;                   // else tunnel
        struct acl_access_entry *access;  // the rule's ACLs (one entry)
    };
    std::vector<TlsRule> tls_rules;
    int tls_failure_page;  // an origin failing verification: a page (1) or the connection closed (0)
    int tls_non_tls_tunnel;  // a CONNECT not starting with a ClientHello: tunnelled (1) or refused (0)
    struct domain_list *local_domains = nullptr;
    struct cidr_net    *local_networks = nullptr;
    struct cidr_net   **local_networks_sorted = nullptr;
    int                 local_networks_sorted_counter = 0;
    string_list *stop_cache = nullptr;
    struct acl_access_entry *stop_cache_acl = nullptr;
    int64_t maxresident;
    // A kept document longer than this goes to a storage as it arrives
    // instead of being held whole in memory.
    int64_t load_window;
    int     minresident;
    int64_t mem_max_val;
    int64_t hi_mark_val;
    int  swap_advance;
    int  insert_x_forwarded_for;
    int  insert_via;
    int  fetch_with_client_speed;
    int  dont_cache_without_last_modified;
    char *anon_ftp_passw = nullptr;
    int  start_red;
    int  refuse_at;
    char *chroot_dir = nullptr;
    int  blacklist_len;
    struct acl_access_entry *acl_allow = nullptr;
    struct acl_access_entry *acl_deny = nullptr;

    struct named_acl       *named_acls = nullptr;
    int                     dst_ip_acl_present = 0;
    struct refresh_pattern *global_refresh_pattern = nullptr;
    struct bind_acl        *bind_acl_list = nullptr;
    struct group           *groups = nullptr;
    struct cidr_net       **sorted_networks_ptr = nullptr;
    int                     sorted_networks_cnt = 0;

    // Reader's bookkeeping: which memory settings the file gave itself.
    memory_marks_given_rec  marks_given = {};
};

// The value the reading in progress writes into: the statements store
// their settings and lists here.  Touched only by the reader, under
// config_lock held for writing (or before any service thread runs).
Configuration &building();

// Starts the value under construction afresh: every setting at its default,
// the lists of the previous reading freed.  mem_max, lo_mark and hi_mark keep
// their values (a reading that leaves them out keeps the ones in force).
void start_building();

// The value of the reading just finished, handed over whole; the next
// reading starts from a fresh one (start_building).
Configuration *take_reading();

// Makes the value the one in force and copies the settings plug-ins read
// into their globals (quib/config.h).  The caller holds config_lock for
// writing, so a plug-in sees the globals, the `peers` and `storages` lists
// and the value change at one moment.
void publish_reading(Configuration *value);

}  // namespace quib
