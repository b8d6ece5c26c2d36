// Small owners for the C objects of the core: locks, descriptors and
// xmalloc'ed memory.  Every lock and descriptor in the core goes through one
// of these so that no early return can leave a mutex held or a socket open.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "quib/util.h"
#include "util/lock_rank.h"
#include "util/thread_safety.h"

namespace quib {

// The core's lock holders: the plug-ins' ones (quib/guards.hpp) with the
// lock order checked in debug builds (util/lock_rank.h) and Clang's
// thread-safety marks.  Each holds its lock from construction to
// destruction or unlock().  A lock that could not be taken is not held:
// locked() says which.  `rank` names the rank of a lock taken in a second
// role; by default the one given where the lock was made.  The adopting
// constructor takes over a lock taken by a try or timed call, held when
// that call returned `taken` == 0.
template <typename Lock, int (*Acquire)(Lock *), int (*Release)(Lock *), bool Shared>
class RankedLock {
public:
    explicit RankedLock(Lock &lock, LockRank rank = LockRank::unranked) {
        rank_taking(&lock, rank, Shared, true);
        lock_ = Acquire(&lock) == 0 ? &lock : nullptr;
        if (!lock_) rank_released(&lock);
    }
    RankedLock(Lock &lock, int taken) : lock_(taken == 0 ? &lock : nullptr) {
        if (lock_) rank_taking(lock_, LockRank::unranked, Shared, false);
    }
    ~RankedLock() { unlock(); }
    RankedLock(const RankedLock &) = delete;
    RankedLock &operator=(const RankedLock &) = delete;

    bool locked() const { return lock_ != nullptr; }
    void unlock() {
        if (!lock_) return;
        Release(lock_);
        rank_released(lock_);
        lock_ = nullptr;
    }
    // The held lock, for a condition wait; nullptr when none is held.
    Lock *native() { return lock_; }

private:
    Lock *lock_;
};

// A mutex of the core's own (not a field of a record the plug-ins see) that
// carries its rank.  It is BasicLockable, so std::unique_lock and
// std::condition_variable_any take it; MutexGuard holds it like a plain one.
// Never destroyed (a static one may be taken while exit() runs): a mutex
// that no thread holds owns nothing.
class CAPABILITY("mutex") Mutex {
public:
    explicit constexpr Mutex(LockRank rank) : rank_(rank) {}
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() ACQUIRE() {
        rank_taking(&m_, rank_, false, true);
        pthread_mutex_lock(&m_);
    }
    void unlock() RELEASE() {
        pthread_mutex_unlock(&m_);
        rank_released(&m_);
    }
    LockRank rank() const { return rank_; }
    // For a condition wait.
    quib_mutex_t &native() RETURN_CAPABILITY(this) { return m_; }

private:
    quib_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
    LockRank rank_;
};

class SCOPED_CAPABILITY MutexGuard
    : public RankedLock<pthread_mutex_t, pthread_mutex_lock, pthread_mutex_unlock, false> {
public:
    explicit MutexGuard(quib_mutex_t &m, LockRank rank = LockRank::unranked) ACQUIRE(m)
        : RankedLock(m, rank) {}
    explicit MutexGuard(Mutex &m) ACQUIRE(m) : RankedLock(m.native(), m.rank()) {}
    MutexGuard(quib_mutex_t &m, int taken) ACQUIRE(m) : RankedLock(m, taken) {}
    ~MutexGuard() RELEASE() {}
    void unlock() RELEASE() { RankedLock::unlock(); }
};

class SCOPED_CAPABILITY ReadGuard
    : public RankedLock<pthread_rwlock_t, pthread_rwlock_rdlock, pthread_rwlock_unlock, true> {
public:
    explicit ReadGuard(quib_rwlock_t &l, LockRank rank = LockRank::unranked) ACQUIRE_SHARED(l)
        : RankedLock(l, rank) {}
    ReadGuard(quib_rwlock_t &l, int taken) ACQUIRE_SHARED(l) : RankedLock(l, taken) {}
    ~ReadGuard() RELEASE() {}
    void unlock() RELEASE() { RankedLock::unlock(); }
};

class SCOPED_CAPABILITY WriteGuard
    : public RankedLock<pthread_rwlock_t, pthread_rwlock_wrlock, pthread_rwlock_unlock, false> {
public:
    explicit WriteGuard(quib_rwlock_t &l, LockRank rank = LockRank::unranked) ACQUIRE(l)
        : RankedLock(l, rank) {}
    WriteGuard(quib_rwlock_t &l, int taken) ACQUIRE(l) : RankedLock(l, taken) {}
    ~WriteGuard() RELEASE() {}
    void unlock() RELEASE() { RankedLock::unlock(); }
};

// Owns a file descriptor or socket; closes it once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept { if (this != &o) reset(o.release()); return *this; }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) { if (fd_ >= 0) ::close(fd_); fd_ = fd; }
private:
    int fd_ = -1;
};

struct XFree {
    void operator()(void *p) const { xfree(p); }
};
// A string or record allocated with xmalloc (the ABI's allocator).
template <typename T> using XPtr = std::unique_ptr<T, XFree>;

// Frees a list of xmalloc'ed nodes linked by `next`, each owning one
// xmalloc'ed text (a buffer chain, a string list).
template <typename Node, typename Text> void free_text_nodes(Node *node, Text *Node::*text) {
    while (node) {
        Node *next = node->next;
        xfree(node->*text);
        xfree(node);
        node = next;
    }
}

struct ChainFree {
    void operator()(buff *b) const { free_chain(b); }
};
using BuffChain = std::unique_ptr<buff, ChainFree>;

struct AvListFree {
    void operator()(av *a) const { free_av_list(a); }
};
using AvList = std::unique_ptr<av, AvListFree>;

}  // namespace quib
