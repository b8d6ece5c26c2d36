// A mutex owner that tells whether the lock was obtained, for the places
// that report and skip their work when a lock cannot be taken.
#pragma once

#include <pthread.h>

namespace quib {

class CheckedLock {
public:
    explicit CheckedLock(pthread_mutex_t &m) : m_(&m) {
        if (pthread_mutex_lock(m_) != 0) m_ = nullptr;
    }
    ~CheckedLock() { unlock(); }
    CheckedLock(const CheckedLock &) = delete;
    CheckedLock &operator=(const CheckedLock &) = delete;
    bool locked() const { return m_ != nullptr; }
    void unlock() {
        if (m_) pthread_mutex_unlock(m_);
        m_ = nullptr;
    }
private:
    pthread_mutex_t *m_;
};

}  // namespace quib
