// Thread creation for the main loop: every thread it creates starts with
// the main thread's signals blocked, so only the main thread takes them.
#pragma once

#include <pthread.h>

namespace quib {

// Creates a detached thread; returns 0 or the error number.
int create_detached(void *(*entry)(void *), void *arg);

}  // namespace quib
