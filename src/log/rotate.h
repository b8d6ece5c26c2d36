// Rotation of the debug log and the access log: by size every 30 seconds
// (the rotator service thread) and on demand (the logrotate flag).
#pragma once

#include "quib/log.h"

extern "C" {

// Moves path.(i-1) to path.i for i = n-1 .. 1, path to path.0, and reopens
// path; with n = 0 only reopens path.  The caller holds log->lock.
void rotate_file(const char *path, log_file *log, int n);

// Rotate one log now with its configured count (flushes it first).
void rotate_logfile(void);
void rotate_accesslog(void);

// The on-demand rotation of the main loop: both logs (the main loop then
// calls the logging modules' mod_reopen).
void rotate_logs_now(void);

// Body of the log rotator service thread: a size check every 30 seconds,
// until stop_rotate_logs().
void *rotate_logs_thread(void *);
void  stop_rotate_logs(void);

}  // extern "C"

namespace quib {

// One pass of the rotator: each log with a count and a size limit is rotated
// when its file has grown beyond the limit.  Takes config_lock for reading.
void rotate_logs_once();

}  // namespace quib
