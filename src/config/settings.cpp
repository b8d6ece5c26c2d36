// The plug-ins' globals, the reset before every reading and the adjustments
// after it.
#include "config/settings.h"

#include <cstdio>
#include <cstring>

#include "config/acl_build.h"
#include "config/groups.h"
#include "config/config.h"
#include "config/configuration.h"
#include "quib/log.h"
#include "util/abi_records.h"
#include "util/lock_rank.h"

extern "C" {

quib_rwlock_t config_lock = PTHREAD_RWLOCK_INITIALIZER;
// Until the first publication: the defaults.
uint16_t http_port = quib::Configuration().http_port;
int64_t lo_mark_val;
char *quib_user;
peer *peers;
storage_st *storages;

}  // extern "C"

namespace {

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
        quib::mark_record_dead(storages);
        quib::forget_lock(&storages->lock);
        xfree(storages);
        storages = next;
    }
}

}  // namespace

extern "C" void reset_config(void) {
    // First: the peers' access lists refer to the named ACLs of the value
    // they were read with.
    free_peers();
    free_storages();
    quib::start_building();
    quib::acl::groups_freed();
}

extern "C" void config_after_reading(void) {
    quib::Configuration &c = quib::building();
    int64_t &mem_max_val = c.mem_max_val, &lo_mark_val = c.lo_mark_val, &hi_mark_val = c.hi_mark_val;
    const memory_marks_given_rec &marks_given = c.marks_given;
    int &disk_ok_free = c.disk_ok_free, &disk_low_free = c.disk_low_free;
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

namespace {
const quib::LockName config_rank(&config_lock, quib::LockRank::config);
}  // namespace
