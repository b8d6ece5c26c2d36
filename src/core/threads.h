// Thread creation for the main loop: every thread it creates starts with
// the main thread's signals blocked, so only the main thread takes them.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace quib {

// Blocks the main thread's signals for its lifetime, so that threads
// created meanwhile (work-queue workers too) start with them blocked.
class MainSignalsBlocked {
public:
    MainSignalsBlocked();
    ~MainSignalsBlocked();
    MainSignalsBlocked(const MainSignalsBlocked &) = delete;
    MainSignalsBlocked &operator=(const MainSignalsBlocked &) = delete;
private:
    sigset_t saved_;
};

// Creates a detached thread; returns 0 or the error number.
int create_detached(void *(*entry)(void *), void *arg);

}  // namespace quib
