#include "core/threads.h"

#include <signal.h>

#include "core/main_flags.h"

namespace quib {

int create_detached(void *(*entry)(void *), void *arg) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t block, saved;
    main_thread_signals(&block);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    pthread_t tid;
    rc = pthread_create(&tid, &attr, entry, arg);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    return rc;
}

}  // namespace quib
