// Stand-ins for subsystems that do not exist yet; see pending_subsystems.h.
#include "core/pending_subsystems.h"

#include "core/cycle_state.h"
#include "quib/util.h"
#include "util/raii.h"

extern "C" {

// URL table of memory objects: filled by the memory-object subsystem.
void init_url_table(void) {}
// rq_hash of active requests: filled by the client session.
void init_rq_hash(void) {}
// DNS cache rows: filled by the resolver.
void init_dns_cache(void) {}

// Storage formatting (-z): filled by the storage subsystem.
void do_format_storages(void) {}
// Storage start-up check thread: filled by the storage subsystem.  Until
// then there is nothing to check, so the check is over at once.
void *prep_storages(void *) {
    quib::MutexGuard g(quib::storage_check_lock);
    quib::storage_check_in_progress = false;
    return nullptr;
}
// Super block, block map and file of a ready storage at shutdown: filled by
// the storage subsystem.
void close_storage_file(struct storage_st *) {}

// Swap-out/destroy of every memory object: filled by memory reclamation.
void flush_mem_cache(void) {}

// Service threads: garbage collector, garbage drop, disk cleaner and eraser,
// each filled by its subsystem (the log rotator is in log/rotate.cpp, the
// statistics thread in log/statistics.cpp).
void *garbage_collector_thread(void *) { return nullptr; }
void *garbage_drop_thread(void *) { return nullptr; }
void *clean_disk_thread(void *) { return nullptr; }
void *eraser_thread(void *) { return nullptr; }

}
