// Requests and bytes by access-log tag, for the monitoring counters.
#pragma once

#include <cstdint>

namespace quib {

// Counts one finished request (lock-free).
void count_access(const char *tag, int64_t sent, int64_t received);

}  // namespace quib
