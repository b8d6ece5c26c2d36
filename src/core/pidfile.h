// The pid file: created on the first configuration cycle and kept open for
// the life of the process.
#pragma once

namespace quib {

// Creates (or opens without truncating) path with permission 0640 and
// writes pid as "%-10d" (the file holds nothing else afterwards).
// Returns the open descriptor, or -1.
int create_pid_file(const char *path, int pid);

// A clean stop removes the file created above (when it still holds our
// process id), so no stale pid is left behind.
void remove_pid_file();

}  // namespace quib
