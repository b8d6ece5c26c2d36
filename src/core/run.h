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

// The ICP work queue (at most 64 workers).
extern workq icp_wq;
// Worker pool size from the command line; > 0 enables the pool.
extern int pool_initial_size;

}  // namespace quib
