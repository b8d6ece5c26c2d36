// The settings, their defaults, the reset before every reading and the
// adjustments after it.
#include "config/settings.h"

#include <cstdio>
#include <cstring>

#include "config/acl_build.h"
#include "config/groups.h"
#include "config/config.h"
#include "quib/log.h"

extern "C" {

pthread_rwlock_t config_lock = PTHREAD_RWLOCK_INITIALIZER;
uint16_t http_port = 3128;
int64_t lo_mark_val;
char *quib_user;
peer *peers;
storage_st *storages;

char logfile[CONFIG_PATH_LEN];
int logfile_num;
int logfile_size;
int logfile_buffered;
char accesslog[CONFIG_PATH_LEN];
int accesslog_num;
int accesslog_size;
int accesslog_buffered;
char statistics[CONFIG_PATH_LEN];
char pidfile[CONFIG_PATH_LEN];
struct sockaddr_in ns_sa[MAX_NAMESERVERS];
int ns_configured;
char connect_from[CONFIG_HOST_LEN];
char *bind_addr;
uint16_t icp_port = 3130;
int icp_timeout = 1000000;
int negative_cache;
int keep_alive_timeout = 60;
int keep_alive_requests = 1000;
char icons_host[CONFIG_PATH_LEN];
char icons_port[16];
char icons_path[CONFIG_PATH_LEN];
int always_check_freshness;
struct acl_access_entry *always_check_freshness_acl;
int force_http11;
int force_completion = 75;
int first_byte_timeout = 60;
int last_modified_factor = 10;
int default_expire_value = 7 * 86400;
int max_expire_value = 14400;
int ftp_expire_value = 7 * 86400;
int default_expire_interval = 3600;
struct denytime *expiretime;
int disk_low_free = 5;
int disk_ok_free = 6;
char parent_host[CONFIG_HOST_LEN];
int parent_port;
char *parent_auth;
struct domain_list *local_domains;
struct cidr_net *local_networks;
struct cidr_net **local_networks_sorted;
int local_networks_sorted_counter;
string_list *stop_cache;
struct acl_access_entry *stop_cache_acl;
int64_t maxresident = 1048576;
int minresident;
int64_t mem_max_val;
int64_t hi_mark_val;
struct memory_marks_given_rec marks_given;
int swap_advance = 1;
int insert_x_forwarded_for = 1;
int insert_via = 1;
int fetch_with_client_speed = 1;
int dont_cache_without_last_modified;
char *anon_ftp_passw;
int start_red;
int refuse_at;
char *chroot_dir;
int blacklist_len;
struct acl_access_entry *acl_allow;
struct acl_access_entry *acl_deny;

struct named_acl *named_acls;
int dst_ip_acl_present;
struct refresh_pattern *global_refresh_pattern;
struct bind_acl *bind_acl_list;
struct group *groups;
struct cidr_net **sorted_networks_ptr;
int sorted_networks_cnt;

}  // extern "C"

namespace {

template <typename T> void free_and_clear(T *&p) {
    xfree(p);
    p = nullptr;
}

void free_peers() {
    using namespace quib::acl;
    while (peers) {
        peer *next = peers->next;
        xfree(peers->name);
        free_dom_rules(peers->allow);
        free_dom_rules(peers->deny);
        xfree(peers->my_auth);
        free_acl_access(peers->access);
        xfree(peers);
        peers = next;
    }
}

void free_storages() {
    while (storages) {
        storage_st *next = storages->next;
        xfree(storages->path);
        pthread_rwlock_destroy(&storages->lock);
        xfree(storages);
        storages = next;
    }
}

}  // namespace

extern "C" void reset_config(void) {
    using namespace quib::acl;
    logfile[0] = accesslog[0] = statistics[0] = pidfile[0] = '\0';
    logfile_num = logfile_size = logfile_buffered = 0;
    accesslog_num = accesslog_size = accesslog_buffered = 0;
    std::memset(ns_sa, 0, sizeof ns_sa);
    ns_configured = 0;
    connect_from[0] = '\0';
    free_and_clear(bind_addr);
    http_port = 3128;
    icp_port = 3130;
    icp_timeout = 1000000;
    negative_cache = 0;
    keep_alive_timeout = 60;
    keep_alive_requests = 1000;
    icons_host[0] = icons_port[0] = icons_path[0] = '\0';
    always_check_freshness = 0;
    free_acl_access(always_check_freshness_acl);
    always_check_freshness_acl = nullptr;
    force_http11 = 0;
    force_completion = 75;
    first_byte_timeout = 60;
    last_modified_factor = 10;
    default_expire_value = 7 * 86400;
    max_expire_value = 14400;
    ftp_expire_value = 7 * 86400;
    default_expire_interval = 3600;
    free_windows(expiretime);
    expiretime = nullptr;
    disk_low_free = 5;
    disk_ok_free = 6;
    parent_host[0] = '\0';
    parent_port = 0;
    free_and_clear(parent_auth);
    free_domains(local_domains);
    local_domains = nullptr;
    free_networks(local_networks);
    local_networks = nullptr;
    free_and_clear(local_networks_sorted);
    local_networks_sorted_counter = 0;
    free_string_list(stop_cache);
    stop_cache = nullptr;
    free_acl_access(stop_cache_acl);
    stop_cache_acl = nullptr;
    maxresident = 1048576;
    minresident = 0;
    // mem_max, lo_mark and hi_mark keep the values in force.
    marks_given = {};
    swap_advance = 1;
    insert_x_forwarded_for = insert_via = fetch_with_client_speed = 1;
    dont_cache_without_last_modified = 0;
    free_and_clear(quib_user);
    free_and_clear(anon_ftp_passw);
    start_red = refuse_at = 0;
    free_and_clear(chroot_dir);
    blacklist_len = 0;
    free_acl_access(acl_allow);
    acl_allow = nullptr;
    free_acl_access(acl_deny);
    acl_deny = nullptr;

    free_refresh_patterns(global_refresh_pattern);
    global_refresh_pattern = nullptr;
    free_bind_acls(bind_acl_list);
    bind_acl_list = nullptr;
    free_and_clear(sorted_networks_ptr);
    sorted_networks_cnt = 0;
    free_groups(groups);
    groups = nullptr;
    quib::acl::groups_freed();
    free_peers();
    free_storages();
    // Last: access lists above refer to the named ACLs.
    free_named_acls(named_acls);
    named_acls = nullptr;
    dst_ip_acl_present = 0;
}

extern "C" void config_after_reading(void) {
    if (mem_max_val == 0) {
        mem_max_val = 20971520;
        lo_mark_val = 15728640;
        hi_mark_val = 17825792;
    } else if (marks_given.mem_max) {
        // A low mark of 0 would write every unused document out at each
        // pass: marks not given are derived from mem_max instead.
        struct Derived { bool given; int64_t *mark; int percent; const char *name; };
        const Derived marks[] = {{marks_given.lo_mark, &lo_mark_val, 75, "lo_mark"},
                                 {marks_given.hi_mark, &hi_mark_val, 87, "hi_mark"}};
        for (const Derived &d : marks) {
            if (d.given) continue;
            *d.mark = mem_max_val / 100 * d.percent + mem_max_val % 100 * d.percent / 100;
            const long long v = *d.mark;
            std::printf("WARNING: mem_max without %s: %s set to %lld bytes (%d%%)\n", d.name, d.name, v,
                        d.percent);
            my_xlog(LOG_SEVERE, "config_after_reading(): WARNING: mem_max without %s: %s set to %lld bytes.\n",
                    d.name, d.name, v);
        }
    }
    if (disk_ok_free >= 100) disk_ok_free = 6;
    if (disk_low_free > disk_ok_free) disk_low_free = disk_ok_free;
}
