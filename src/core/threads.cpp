/*
 * Starts detached threads under a temporary signal mask, relying on a new thread inheriting the
 * mask of its creator.
 */
#include "core/threads.h"

#include <signal.h>

#include "core/main_flags.h"

namespace quib {

MainSignalsBlocked::MainSignalsBlocked() {
    sigset_t block;
    main_thread_signals(&block);
    pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

// Puts back the saved mask instead of unblocking, so signals blocked beforehand stay blocked and
// guards can nest.
MainSignalsBlocked::~MainSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

int create_detached(void *(*entry)(void *), void *arg) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    {
        MainSignalsBlocked blocked;
        rc = pthread_create(&tid, &attr, entry, arg);
    }
    pthread_attr_destroy(&attr);
    return rc;
}

}  // namespace quib
