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

// Defined non-zero by a core whose sessions set and replace a request's
// method, URL and tag only while holding the request's rq_hash row lock.
// Without it the request list shows only what is fixed when a request
// enters the table (addresses, start time) and the transfer counters.
extern int rq_hash_locked_texts __attribute__((weak));

}
