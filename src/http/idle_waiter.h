// Connections between requests.  Every kept connection that waits for its
// next request is in one epoll set with its idle deadline, so an idle
// client costs a descriptor and a small record rather than a thread.
//
// Two kinds of thread take connections out of the set when bytes arrive
// (or the client hangs up):
//  - session threads that just finished a request wait on the set
//    themselves (ReadyTaker; a few at a time) and serve whatever connection
//    is ready next on their own stack.  Under load they find one ready without sleeping, and
//    clients writing to the set wake no thread: this is how a handful of
//    threads serve many kept connections;
//  - one waiter thread hands ready connections to the session pool when no
//    session thread waits on the set (or those that do are all stuck in a
//    slow request), and drops connections whose deadline passed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quib/core.h"
#include "util/record_check.h"

namespace quib {

// A connection that can wait in the set.  While parked it belongs to the
// set; exactly one of resume(), expire() or a ReadyTaker's take() hands it
// back.  The owner calls leave_idle_set() before it closes the socket.
class IdleConnection : public CheckedRecord<kIdleConnMagic> {
public:
    static constexpr const char *kRecordName = "IdleConnection";
    IdleConnection() = default;
    IdleConnection(const IdleConnection &) = delete;
    IdleConnection &operator=(const IdleConnection &) = delete;
    virtual ~IdleConnection();
    virtual int socket() const = 0;
    virtual void resume() = 0;   // readable: serve the next request
    virtual void expire() = 0;   // the idle time ran out: close
    virtual void shed() { expire(); }  // closed early: the server is out of descriptors

private:
    friend class IdleSet;
    int32_t slot_ = -1;          // the set's record of this connection
    bool registered_ = false;    // the socket is in the epoll set
};

// Parks c for at most idle_ms.  false when it could not be parked: the
// caller keeps c (and closes it).
bool park_idle(IdleConnection *c, long idle_ms);

// Takes c's socket out of the set (c is its owner's, not parked): call it
// before the socket is closed, so that its number can be reused at once.
void leave_idle_set(IdleConnection *c);

// Out of descriptors: closes up to n parked connections, those nearest
// their idle deadline first, and says how many.
size_t shed_idle_connections(size_t n);

// Connections parked now.
size_t idle_connections();

// A session thread's membership of those that take ready connections
// themselves.  Leaving happens when take() finds nothing in time, or when
// the object goes out of scope.
class ReadyTaker {
public:
    ReadyTaker() = default;
    ReadyTaker(const ReadyTaker &) = delete;
    ReadyTaker &operator=(const ReadyTaker &) = delete;
    ~ReadyTaker() { leave(); }

    // A parked connection that became readable within wait_ms, now the
    // caller's; null when there was none, or when enough threads wait for
    // one already (the caller then goes back to the pool).
    IdleConnection *take(int wait_ms);
    void leave();
    bool member() const { return seat_ >= 0; }

private:
    int seat_ = -1;
};

// While alive, the calling thread, when it takes ready connections, counts
// as asleep in its request: it waits for an origin.  Takers awake (on a CPU
// or wanting one) are kept to about the CPU count; those waiting for an
// origin are not among them, so misses still have threads enough.
class WaitingForOrigin {
public:
    WaitingForOrigin();
    ~WaitingForOrigin();
    WaitingForOrigin(const WaitingForOrigin &) = delete;
    WaitingForOrigin &operator=(const WaitingForOrigin &) = delete;

private:
    bool counted_ = false;
};

// How many session threads may wait for ready connections at once (at
// least 1); those busy with a request do not count.  The default follows
// the machine's cores.
void set_ready_takers(int n);

// The CPUs this process may use (default: its affinity mask).  Takers that
// do not sleep in a request are kept to about that many, and ready
// connections go to the pool for those held up on a CPU only while CPUs
// are free.
void set_taker_cpus(int n);

// How a resumed connection reaches a session thread: the server's start
// registers its pool's queue.  Returns false when the record could not be
// queued (the record is then still the caller's).
using SessionQueue = bool (*)(accept_record *rec);
using SessionBacklog = bool (*)();
void set_session_queue(SessionQueue q, SessionBacklog backlog);
bool queue_session(accept_record *rec);

// Connections wait in the queue for a session thread: one that keeps its
// thread busy should let them go first.
bool sessions_waiting();

}  // namespace quib
