// The service threads started by the first main loop.
#pragma once

namespace quib {

// Starts statistics, garbage collector, garbage drop, log rotator, disk
// cleaner and eraser; the main loop calls it once per process.  Ends the
// process when the eraser cannot be started.
void start_service_threads();

}  // namespace quib
