// The waiter for idle keep-alive connections: one thread holds every
// connection that waits for its next request in one epoll set, with its
// idle deadline, so an idle client costs a descriptor and a small record
// rather than a thread.  When bytes arrive (or the client hangs up) the
// connection is handed back to be served by a session thread; when its
// deadline passes it is dropped.
#pragma once

#include <cstddef>

#include "quib/core.h"

namespace quib {

// A connection that can wait in the waiter.  The waiter owns a parked
// connection until it calls exactly one of resume() or expire().
class IdleConnection {
public:
    virtual ~IdleConnection() = default;
    virtual int socket() const = 0;
    virtual void resume() = 0;   // readable: serve the next request
    virtual void expire() = 0;   // the idle time ran out: close
};

// Parks c for at most idle_ms.  false when it could not be parked: the
// caller keeps c (and closes it).
bool park_idle(IdleConnection *c, long idle_ms);

// Connections parked now.
size_t idle_connections();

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
