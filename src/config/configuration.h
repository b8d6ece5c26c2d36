// One reading of the configuration file as a value: every setting, ACL,
// group and rule the reading produced, never changed once published.  The
// members keep the names of the reader's settings (config/settings.h).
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

#include "config/settings.h"

namespace quib {

struct Configuration {
    Configuration() = default;
    explicit Configuration(bool owns) : owns_lists(owns) {}
    ~Configuration();
    Configuration(const Configuration &) = delete;
    Configuration &operator=(const Configuration &) = delete;

    // Exported to plug-ins as well (quib/config.h).
    uint16_t http_port = 3128;
    int64_t  lo_mark_val = 0;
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
    uint16_t icp_port = 3130;
    int  icp_timeout = 1000000;
    int  negative_cache = 0;
    int  keep_alive_timeout = 60;
    int  keep_alive_requests = 1000;
    char icons_host[CONFIG_PATH_LEN] = {};
    char icons_port[16] = {};
    char icons_path[CONFIG_PATH_LEN] = {};
    int  always_check_freshness = 0;
    struct acl_access_entry *always_check_freshness_acl = nullptr;
    int  force_http11 = 0;
    int  force_completion = 75;
    int  first_byte_timeout = 60;
    int  last_modified_factor = 10;
    int  default_expire_value = 7 * 86400;
    int  max_expire_value = 14400;
    int  ftp_expire_value = 7 * 86400;
    int  default_expire_interval = 3600;
    struct denytime *expiretime = nullptr;
    int  disk_low_free = 5;
    int  disk_ok_free = 6;
    char parent_host[CONFIG_HOST_LEN] = {};
    int  parent_port = 0;
    char *parent_auth = nullptr;
    struct domain_list *local_domains = nullptr;
    struct cidr_net    *local_networks = nullptr;
    struct cidr_net   **local_networks_sorted = nullptr;
    int                 local_networks_sorted_counter = 0;
    string_list *stop_cache = nullptr;
    struct acl_access_entry *stop_cache_acl = nullptr;
    int64_t maxresident = 1048576;
    int     minresident = 0;
    int64_t mem_max_val = 0;
    int64_t hi_mark_val = 0;
    int  swap_advance = 1;
    int  insert_x_forwarded_for = 1;
    int  insert_via = 1;
    int  fetch_with_client_speed = 1;
    int  dont_cache_without_last_modified = 0;
    char *anon_ftp_passw = nullptr;
    int  start_red = 0;
    int  refuse_at = 0;
    char *chroot_dir = nullptr;
    int  blacklist_len = 0;
    struct acl_access_entry *acl_allow = nullptr;
    struct acl_access_entry *acl_deny = nullptr;

    struct named_acl       *named_acls = nullptr;
    int                     dst_ip_acl_present = 0;
    struct refresh_pattern *global_refresh_pattern = nullptr;
    struct bind_acl        *bind_acl_list = nullptr;
    struct group           *groups = nullptr;
    struct cidr_net       **sorted_networks_ptr = nullptr;
    int                     sorted_networks_cnt = 0;

    bool owns_lists = true;   // false: a mirror of the reader's own
};

// The value of the reading just finished: the settings are copied, the
// lists and strings taken over (the reader's own are left empty for the
// next reading).  Called under config_lock held for writing.
Configuration *take_reading();

// Before any value is published (the first reading, the unit tests) the
// reader's settings are seen through a value that refers to them and owns
// nothing.  Refilled at each call by the calling thread.
const Configuration &mirror_of_reading();

}  // namespace quib
