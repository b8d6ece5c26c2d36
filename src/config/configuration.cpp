#include "config/configuration.h"

#include <cstring>
#include <utility>

#include "config/acl_build.h"
#include "config/groups.h"
#include "quib/config.h"
#include "util/xstrdup.h"

namespace quib {

namespace {

// Lists move into the value; a mirror only points at them.
template <typename T> T *take(T *&p, bool move) { return move ? std::exchange(p, nullptr) : p; }

// The strings the cycle and plug-ins go on reading after the value is
// taken: the value gets a copy of its own.
char *own_copy(const char *s, bool move) {
    if (!move || !s) return const_cast<char *>(s);
    return xstrdup(s, "take_reading()");
}

template <size_t N> void copy_text(char (&to)[N], const char (&from)[N]) { std::memcpy(to, from, N); }

}  // namespace

Configuration::~Configuration() {
    using namespace acl;
    if (!owns_lists) return;
    xfree(quib_user);
    xfree(bind_addr);
    free_acl_access(always_check_freshness_acl);
    free_windows(expiretime);
    xfree(parent_auth);
    free_domains(local_domains);
    free_networks(local_networks);
    xfree(local_networks_sorted);
    free_string_list(stop_cache);
    free_acl_access(stop_cache_acl);
    xfree(anon_ftp_passw);
    xfree(chroot_dir);
    free_acl_access(acl_allow);
    free_acl_access(acl_deny);
    free_refresh_patterns(global_refresh_pattern);
    free_bind_acls(bind_acl_list);
    xfree(sorted_networks_ptr);
    free_groups(groups);
    // Last: the access lists above refer to the named ACLs.
    free_named_acls(named_acls);
}

namespace {

void fill(Configuration *c, bool move) {
    c->http_port = ::http_port;
    c->lo_mark_val = ::lo_mark_val;
    // Plug-ins go on reading the exported one: the value has its own copy.
    c->quib_user = own_copy(::quib_user, move);

    copy_text(c->logfile, ::logfile);
    c->logfile_num = ::logfile_num;
    c->logfile_size = ::logfile_size;
    c->logfile_buffered = ::logfile_buffered;
    copy_text(c->accesslog, ::accesslog);
    c->accesslog_num = ::accesslog_num;
    c->accesslog_size = ::accesslog_size;
    c->accesslog_buffered = ::accesslog_buffered;
    copy_text(c->statistics, ::statistics);
    copy_text(c->pidfile, ::pidfile);
    std::memcpy(c->ns_sa, ::ns_sa, sizeof c->ns_sa);
    c->ns_configured = ::ns_configured;
    copy_text(c->connect_from, ::connect_from);
    c->bind_addr = own_copy(::bind_addr, move);
    c->icp_port = ::icp_port;
    c->icp_timeout = ::icp_timeout;
    c->negative_cache = ::negative_cache;
    c->keep_alive_timeout = ::keep_alive_timeout;
    c->keep_alive_requests = ::keep_alive_requests;
    copy_text(c->icons_host, ::icons_host);
    copy_text(c->icons_port, ::icons_port);
    copy_text(c->icons_path, ::icons_path);
    c->always_check_freshness = ::always_check_freshness;
    c->always_check_freshness_acl = take(::always_check_freshness_acl, move);
    c->force_http11 = ::force_http11;
    c->force_completion = ::force_completion;
    c->first_byte_timeout = ::first_byte_timeout;
    c->last_modified_factor = ::last_modified_factor;
    c->default_expire_value = ::default_expire_value;
    c->max_expire_value = ::max_expire_value;
    c->ftp_expire_value = ::ftp_expire_value;
    c->default_expire_interval = ::default_expire_interval;
    c->expiretime = take(::expiretime, move);
    c->disk_low_free = ::disk_low_free;
    c->disk_ok_free = ::disk_ok_free;
    copy_text(c->parent_host, ::parent_host);
    c->parent_port = ::parent_port;
    c->parent_auth = take(::parent_auth, move);
    c->local_domains = take(::local_domains, move);
    c->local_networks = take(::local_networks, move);
    c->local_networks_sorted = take(::local_networks_sorted, move);
    c->local_networks_sorted_counter = move ? std::exchange(::local_networks_sorted_counter, 0) : ::local_networks_sorted_counter;
    c->stop_cache = take(::stop_cache, move);
    c->stop_cache_acl = take(::stop_cache_acl, move);
    c->maxresident = ::maxresident;
    c->minresident = ::minresident;
    c->mem_max_val = ::mem_max_val;
    c->hi_mark_val = ::hi_mark_val;
    c->swap_advance = ::swap_advance;
    c->insert_x_forwarded_for = ::insert_x_forwarded_for;
    c->insert_via = ::insert_via;
    c->fetch_with_client_speed = ::fetch_with_client_speed;
    c->dont_cache_without_last_modified = ::dont_cache_without_last_modified;
    c->anon_ftp_passw = take(::anon_ftp_passw, move);
    c->start_red = ::start_red;
    c->refuse_at = ::refuse_at;
    c->chroot_dir = own_copy(::chroot_dir, move);
    c->blacklist_len = ::blacklist_len;
    c->acl_allow = take(::acl_allow, move);
    c->acl_deny = take(::acl_deny, move);

    c->named_acls = take(::named_acls, move);
    c->dst_ip_acl_present = ::dst_ip_acl_present;
    c->global_refresh_pattern = take(::global_refresh_pattern, move);
    c->bind_acl_list = take(::bind_acl_list, move);
    c->groups = take(::groups, move);
    c->sorted_networks_ptr = take(::sorted_networks_ptr, move);
    c->sorted_networks_cnt = move ? std::exchange(::sorted_networks_cnt, 0) : ::sorted_networks_cnt;
}

}  // namespace

Configuration *take_reading() {
    auto *c = new Configuration;
    fill(c, true);
    return c;
}

const Configuration &mirror_of_reading() {
    thread_local Configuration mirror(false);
    fill(&mirror, false);
    return mirror;
}

}  // namespace quib
