// Internal knobs of the work queue.
#pragma once

#include <cstddef>

namespace quib {

// Default idle limit: a worker that got no item for this long ends.
constexpr long kWorkqIdleLimitMs = 10000;

// A worker's stack.  Its pages are taken only as they are touched (a
// session uses a few tens of KB; its biggest frame holds a 64 KB read
// buffer), so 4,096 workers reserve 2 GB of address space but keep around
// 100-300 MB resident (2,056 threads held by slow readers: 58 MB).  The sanitizers' instrumented frames need more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kWorkerStackBytes = 2 * 1024 * 1024;
#else
constexpr size_t kWorkerStackBytes = 512 * 1024;
#endif

// Changes the idle limit of workers that start waiting from now on; tests
// shorten it so that idle expiry can be checked quickly.
void set_workq_idle_limit_ms(long ms);
long workq_idle_limit_ms();

}  // namespace quib

struct workq;

namespace quib {

// Starts up to n workers ahead of any item (within the queue's limit), so
// the first clients pay for no thread creation; the number started.
int workq_prestart(workq *wq, int n);

// Items are waiting for a worker, and no further worker may be started.
// Never blocks: when the queue's lock is busy the answer is no.
bool workq_backlogged(workq *wq);

}  // namespace quib
