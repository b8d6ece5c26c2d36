// Client counting: clients_number under clients_lock, and the statistics
// record's own count, bumped atomically (no process-wide lock per client).
#include <pthread.h>

#include "quib/core.h"
#include "quib/log.h"
#include "util/raii.h"
#include "log/stat_counters.h"

namespace {

void change_clients(int delta, const char *complaint) {
    if (pthread_mutex_lock(&clients_lock) == 0) {
        clients_number += delta;
        pthread_mutex_unlock(&clients_lock);
    } else {
        my_xlog(LOG_SEVERE, "%s", complaint);
    }
    quib::stat_add(quib_stat.clients, delta);
}

}  // namespace

extern "C" void increment_clients(void) {
    change_clients(1, "increment_clients(): Can't lock clients_lock in increment.\n");
}

extern "C" void decrement_clients(void) {
    change_clients(-1, "decrement_clients(): Can't lock clients_lock in decrement.\n");
}
