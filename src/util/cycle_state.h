// State shared between the configuration cycle and the long-running scans
// (expiry, disk cleanup, storage check), which give up while it says so.
#pragma once

#include <pthread.h>

#include <atomic>

#include "util/raii.h"

namespace quib {

// Set while the configuration is being replaced.
extern std::atomic<bool> reconfiguring;
// Set by the cycle, cleared by the storage check thread when it is done.
extern bool            storage_check_in_progress;
extern Mutex           storage_check_lock;
// Set by the storage check thread once the storages can be used.
extern std::atomic<bool> storages_ready;
// Set by cleanup(): every scan stops.
extern std::atomic<bool> shutting_down;
// The storage-index lock (taken for writing by shutdown, sync, eraser...).
extern quib_rwlock_t db_lock;
// Whether an index module reported that it opened the storage index.
extern std::atomic<bool> storage_index_open;

}  // namespace quib
