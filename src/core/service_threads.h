// The service threads started by the first main loop.
#pragma once

namespace quib {

// Starts statistics, garbage collector, garbage drop, log rotator, disk
// cleaner and eraser once per process.  Ends the process when the eraser
// cannot be started.  True when they were started by this call.
bool start_service_threads_once();

}  // namespace quib
