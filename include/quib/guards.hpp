// Scoped holders for the POSIX locks (the C headers offer none): no path
// can leave one held.  One template serves every kind of lock; the core and
// the C++ plug-ins use the same holders.
#pragma once

#include <pthread.h>

namespace quibmod {

// Holds `lock` from construction to destruction or unlock().  A lock that
// could not be taken is not held: locked() says which.
template <typename Lock, int (*Acquire)(Lock *), int (*Release)(Lock *)>
class ScopedLock {
public:
    explicit ScopedLock(Lock &lock) : lock_(Acquire(&lock) == 0 ? &lock : nullptr) {}
    // Adopts a lock taken by another call (a try or timed lock): held when
    // that call returned `taken` == 0.
    ScopedLock(Lock &lock, int taken) : lock_(taken == 0 ? &lock : nullptr) {}
    ~ScopedLock() { unlock(); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

    bool locked() const { return lock_ != nullptr; }
    // Gives the lock up early; the destructor then does nothing.
    void unlock() {
        if (lock_) Release(lock_);
        lock_ = nullptr;
    }
    // The held lock, for a condition wait; nullptr when none is held.
    Lock *native() { return lock_; }

private:
    Lock *lock_;
};

using MutexLock = ScopedLock<pthread_mutex_t, pthread_mutex_lock, pthread_mutex_unlock>;
using ReadLock = ScopedLock<pthread_rwlock_t, pthread_rwlock_rdlock, pthread_rwlock_unlock>;
using WriteLock = ScopedLock<pthread_rwlock_t, pthread_rwlock_wrlock, pthread_rwlock_unlock>;

}  // namespace quibmod
