// State shared between the configuration cycle and the long-running scans
// (expiry, disk cleanup, storage check), which give up while it says so.
#pragma once

#include <pthread.h>

#include <atomic>

#include "util/raii.h"

namespace quib {

struct CycleState {
    // Set while the configuration is being replaced.
    std::atomic<bool> reconfiguring{false};
    // Set by the cycle, cleared by the storage check thread when it is done.
    bool            storage_check_in_progress = false;  // under storage_check_lock
    Mutex storage_check_lock{LockRank::storage_check};
    // Set by the storage check thread once the storages can be used.
    std::atomic<bool> storages_ready{false};
    // Set by cleanup(): every scan stops.
    std::atomic<bool> shutting_down{false};
    // The storage-index lock (taken for writing by shutdown, sync, eraser...).
    // Writers first: the swap-outs that read it come one after another under
    // load, and the eraser, expiry and cleanup must not starve behind them.
    quib_rwlock_t db_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    // Whether an index module reported that it opened the storage index.
    std::atomic<bool> storage_index_open{false};
};

// The one record, constant-initialised (cycle_state.cpp).
extern CycleState cycle;

}  // namespace quib
