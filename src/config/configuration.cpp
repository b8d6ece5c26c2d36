#include "config/configuration.h"

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "config/acl_build.h"
#include "config/current.h"
#include "config/directives.h"
#include "config/groups.h"
#include "quib/config.h"
#include "util/xstrdup.h"

namespace quib {

Configuration::Configuration() { config::apply_defaults(*this); }

Configuration::~Configuration() {
    using namespace acl;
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
    for (TlsRule &r : tls_rules) free_acl_access(r.access);
    free_refresh_patterns(global_refresh_pattern);
    free_bind_acls(bind_acl_list);
    xfree(sorted_networks_ptr);
    free_groups(groups);
    // Last: the access lists above refer to the named ACLs.
    free_named_acls(named_acls);
}

namespace {

// Made at first use and never destroyed: the reading may be under way when
// exit() runs the static destructors.  Atomic: before the first publication
// a service thread's cfg() reads it while take_reading() hands it over.
std::atomic<Configuration *> &under_construction() {
    static std::atomic<Configuration *> held{new Configuration};
    return held;
}

struct MemoryMarks {
    int64_t mem_max, lo_mark, hi_mark;
    explicit MemoryMarks(const Configuration &c)
        : mem_max(c.mem_max_val), lo_mark(c.lo_mark_val), hi_mark(c.hi_mark_val) {}
    void give_to(Configuration &c) const {
        c.mem_max_val = mem_max;
        c.lo_mark_val = lo_mark;
        c.hi_mark_val = hi_mark;
    }
};

}  // namespace

Configuration &building() { return *under_construction().load(std::memory_order_acquire); }

void start_building() {
    Configuration &c = building();
    const MemoryMarks kept(c);
    // In place: the value keeps its address from one reading to the next.
    c.~Configuration();
    new (&c) Configuration;
    kept.give_to(c);
}

Configuration *take_reading() {
    auto *next = new Configuration;
    Configuration *done = under_construction().load(std::memory_order_relaxed);
    MemoryMarks(*done).give_to(*next);
    under_construction().store(next, std::memory_order_release);
    return done;
}

void publish_reading(Configuration *value) {
    std::shared_ptr<const Configuration> published(value);
    ::http_port = value->http_port;
    // Read without the lock by the memory reclaim and changed by quibctl.
    std::atomic_ref<int64_t>(::lo_mark_val).store(value->lo_mark_val);
    // The plug-ins' copy is theirs to read until the next publication.
    xfree(::quib_user);
    ::quib_user = value->quib_user ? xstrdup(value->quib_user, "publish_reading()") : nullptr;
    publish_configuration(std::move(published));
}

}  // namespace quib
