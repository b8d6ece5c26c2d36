// The main loop's request flags (huped, killed, logrotate), the wake-up
// descriptor that makes a flag take effect at once, and the signal handlers
// that set them.
#pragma once

#include <signal.h>

#include "util/flags.h"

namespace quib {

// Creates the wake-up descriptor (once).  Returns it, or -1.
int wake_fd();
// Empties the wake-up descriptor after the loop woke on it.
void drain_wake_fd();

// SIGHUP -> huped, SIGUSR1 -> logrotate, SIGINT/SIGTERM -> killed; each
// handler stores its flag and wakes the loop, nothing else.  SIGPIPE is
// ignored: a client going away must not end the server.
void install_signal_handlers();

// The signals only the main thread takes.
void main_thread_signals(sigset_t *set);

}  // namespace quib
