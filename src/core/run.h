// The main loop: listening sockets, service threads, worker pool, the wait
// over every listening socket and the request flags.
#pragma once

#include "quib/util.h"

namespace quib {

// Returns for a reconfigure request or when a listening socket could not be
// set up; ends the process on a shutdown request.
void run();

// Binds the HTTP and ICP sockets of the configuration just read ahead of
// run() (which then uses them), so they are bound while the server is still
// root.  False when one could not be set up (run() retries later).
bool prepare_listening_sockets();

// The worker pools the main loop hands work to: the sessions' pool is the
// ABI's `wq`; the ICP jobs have their own queue.
struct WorkerPools {
    workq icp{};           // ICP jobs (at most 64 workers)
    int initial_size = 0;  // sessions' pool size from the command line; > 0 enables it
    bool started = false;  // the sessions' pool runs (else a thread per client)
};
WorkerPools &worker_pools();

}  // namespace quib
