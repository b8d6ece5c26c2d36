#include "util/cycle_state.h"

namespace quib {

std::atomic<bool> reconfiguring{false};
bool              storage_check_in_progress = false;
Mutex             storage_check_lock{LockRank::storage_check};
std::atomic<bool> storages_ready{false};
std::atomic<bool> shutting_down{false};
// Writers first: the swap-outs that read it come one after another under
// load, and the eraser, expiry and cleanup must not starve behind them.
quib_rwlock_t     db_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
const LockName    db_lock_rank(&db_lock, LockRank::storage_index);
std::atomic<bool> storage_index_open{false};

}  // namespace quib
