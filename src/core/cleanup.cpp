/*
 * Shuts the server down in a fixed order: memory objects are flushed before the configuration and
 * index locks are taken for good, and only then are the index and the storages closed and the pid
 * file removed.
 */
#include "core/cleanup.h"

#include <pthread.h>

#include "util/cycle_state.h"
#include "cache/loads_ending.h"
#include "cache/reclaim.h"
#include "modules/hooks.h"
#include "core/pidfile.h"
#include "core/settings_view.h"
#include "quib/log.h"

namespace quib {

void cleanup() {
    constexpr int kMilestone = LOG_NOTICE | LOG_INFO | LOG_DBG;
    my_xlog(kMilestone, "cleanup(): Clean up and exit.\n");
    // A document whose client has just got it is written out with the rest.
    quib::engine::wait_for_ending_loads(2000);
    my_xlog(kMilestone, "cleanup(): Flushing mem_cache.\n");
    clear_low_mark();
    flush_mem_cache();
    my_xlog(kMilestone, "cleanup(): Locking config.\n");
    cycle.shutting_down.store(true);
    lock_config_forever();
    my_xlog(kMilestone, "cleanup(): Locking config...Done.\n");
    if (cycle.storage_index_open.load()) {
        my_xlog(kMilestone, "cleanup(): Locking DB.\n");
        pthread_rwlock_wrlock(&cycle.db_lock);  // held until exit
        my_xlog(kMilestone, "cleanup(): Locking DB...Done.\n");
        sync_and_close_storage_index();
    }
    close_storages_logged();
    remove_pid_file();
    // Comes last so that the messages logged by the steps above are flushed too.
    flush_log_file(&debug_log);
}

}  // namespace quib
