// The commands that change the server: each raises its flag, wakes the main
// loop and returns once the server has acted (or after a bounded wait).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qbctl {

// Called from mod_run: a configuration reading has finished.
void note_configuration_read();

// huped (with skip_check 0, or 1 for graceful); returns after the next
// configuration reading finished, or the file was refused, at most
// kReconfigureWaitMs later.  The reading's complaint when the file was
// refused, else empty.
std::string reconfigure_and_wait(bool graceful);

// logrotate; returns once the main loop has rotated the logs.
void rotate_and_wait();

// killed; waits while the server shuts down (the process ends, and the
// connection so with it) or the peer goes away.
void shutdown_and_wait(int so);

// One reclamation pass with the low mark at 0.  Concurrent flushes run one
// after the other, so the mark they restore is always the configured one.
void flush_memory();

// Applies "verbosity=" letters to verbosity_level in one store; returns the
// new class mask.
uint32_t change_verbosity(std::string_view letters);

inline constexpr int kReconfigureWaitMs = 10000;
inline constexpr int kRotateWaitMs = 10000;
inline constexpr int kShutdownWaitMs = 60000;

}  // namespace qbctl
