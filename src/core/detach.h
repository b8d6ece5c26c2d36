// -d/-D: running as a daemon.  The starting process waits until the
// detached server is ready (or has died) and exits with that result, so a
// start script still sees a configuration error.
#pragma once

namespace quib {

// Forks; the parent waits for notify_ready() of the child and exits 0, or
// exits with the child's status when it ends before.  The child becomes a
// session leader with standard input on /dev/null; its standard output and
// error stay until it is ready.
void detach_from_terminal();

// The server serves: the waiting parent is released and standard input,
// output and error go to /dev/null.  Does nothing without -d or after the
// first call.
void notify_ready();

}  // namespace quib
