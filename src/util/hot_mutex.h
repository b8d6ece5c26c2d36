// Mutexes that every session thread takes for a moment on each request (a
// URL table row, a cached object, the access log, the work queue).  Under
// load a thread that finds one busy spins briefly before it sleeps: the
// holder lets go within a few hundred nanoseconds, and a sleep costs two
// system calls and a wake-up on another core.
#pragma once

#include <pthread.h>

namespace quib {

inline int init_hot_mutex(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return pthread_mutex_init(m, nullptr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

}  // namespace quib

// The static form, for locks initialised at compile time.
#define QUIB_HOT_MUTEX_INITIALIZER PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
