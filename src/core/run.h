// The main loop: listening sockets, service threads, worker pool, the wait
// over every listening socket and the request flags.
#pragma once

#include "quib/util.h"

namespace quib {

// Returns for a reconfigure request or when a listening socket could not be
// set up; ends the process on a shutdown request.
void run();

// The ICP work queue (at most 64 workers).
extern workq icp_wq;
// The ICP socket for sending queries to neighbours, or -1.
int icp_socket();
// Worker pool size from the command line; > 0 enables the pool.
extern int pool_initial_size;

}  // namespace quib
