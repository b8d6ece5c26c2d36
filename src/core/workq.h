// Internal knobs of the work queue.
#pragma once

namespace quib {

// Default idle limit: a worker that got no item for this long ends.
constexpr long kWorkqIdleLimitMs = 10000;

// Changes the idle limit of workers that start waiting from now on; tests
// shorten it so that idle expiry can be checked quickly.
void set_workq_idle_limit_ms(long ms);
long workq_idle_limit_ms();

}  // namespace quib

struct workq;

namespace quib {

// Items are waiting for a worker, and no further worker may be started.
// Never blocks: when the queue's lock is busy the answer is no.
bool workq_backlogged(workq *wq);

}  // namespace quib
