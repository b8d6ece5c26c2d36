// Entries of the core this plug-in uses that not every build of the core
// provides yet.  Each is declared weak: the plug-in loads either way and
// checks for the entry before it uses it.
#pragma once

extern "C" {

// Defined non-zero by a core whose sessions set and replace a request's
// method, URL and tag only while holding the request's rq_hash row lock.
// Without it the request list shows only what is fixed when a request
// enters the table (addresses, start time) and the transfer counters.
extern int rq_hash_locked_texts __attribute__((weak));

}
