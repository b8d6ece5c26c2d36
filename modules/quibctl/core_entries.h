// Entries of the core this plug-in uses that not every build of the core
// provides yet.  Each is declared weak: the plug-in loads either way and
// checks for the entry before it uses it.
#pragma once

extern "C" {

// One memory reclamation pass (swap-out or drop of unused documents).
void flush_mem_cache(void) __attribute__((weak));

// The storage subsystem's one-line state ("Storages checked", ...), at most
// 259 characters and its terminator.
extern char disk_state_string[] __attribute__((weak));

}
