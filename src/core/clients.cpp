// Client counting: clients_number and the statistics record's own count.
// Both are bumped atomically once per connection, so accepting and ending a
// session takes no process-wide lock.
#include "quib/core.h"
#include "log/stat_counters.h"

extern "C" void increment_clients(void) {
    quib::stat_add(clients_number, 1);
    quib::stat_add(quib_stat.clients, 1);
}

extern "C" void decrement_clients(void) {
    quib::stat_add(clients_number, -1);
    quib::stat_add(quib_stat.clients, -1);
}
