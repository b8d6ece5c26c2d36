// Process-wide variables of the core that plug-ins read or write.
#include <pthread.h>

#include "quib/core.h"
#include "util/lock_rank.h"

extern "C" {
const char          *version = "";
time_t               start_time = 0;
int                  max_workers = 0;
workq                wq{};
// increment_clients() and decrement_clients() change this atomically without clients_lock, so
// holding that lock does not freeze the count.
int                  clients_number = 0;
pthread_mutex_t      clients_lock = PTHREAD_MUTEX_INITIALIZER;
int                  skip_check = 0;
struct quib_stat_rec quib_stat = {PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0};
}

namespace {
// The mutexes are plain pthread objects, so separate objects tie their addresses to a lock rank.
const quib::LockName clients_rank(&clients_lock, quib::LockRank::clients);
const quib::LockName stat_rank(&quib_stat.lock, quib::LockRank::stat);
}  // namespace
