/*
 * Defines cycle before any dynamic initialiser runs, then ranks its db_lock.
 */
#include "util/cycle_state.h"

namespace quib {

constinit CycleState cycle;
const LockName db_lock_rank(&cycle.db_lock, LockRank::storage_index);

}  // namespace quib
