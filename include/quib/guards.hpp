// Scoped holders for the POSIX locks a C++ plug-in takes (the C headers
// offer none): no path can leave one held.
#pragma once

#include <pthread.h>

#include "quib/export.h"

namespace quibmod {

class QUIB_API MutexLock {
public:
    explicit MutexLock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexLock() { pthread_mutex_unlock(&m_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;
private:
    pthread_mutex_t &m_;
};

class QUIB_API ReadLock {
public:
    explicit ReadLock(pthread_rwlock_t &l) : l_(l) { pthread_rwlock_rdlock(&l_); }
    ~ReadLock() { pthread_rwlock_unlock(&l_); }
    ReadLock(const ReadLock &) = delete;
    ReadLock &operator=(const ReadLock &) = delete;
private:
    pthread_rwlock_t &l_;
};

class QUIB_API WriteLock {
public:
    explicit WriteLock(pthread_rwlock_t &l) : l_(l) { pthread_rwlock_wrlock(&l_); }
    ~WriteLock() { pthread_rwlock_unlock(&l_); }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
private:
    pthread_rwlock_t &l_;
};

}  // namespace quibmod
