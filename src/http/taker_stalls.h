// How the idle set's waiter judges the session threads that took a ready
// connection and are held up in its request.  A taker asleep (on its
// origin, a lock, a slow client) leaves ready connections behind it that
// another thread should take; one that is on a CPU or waiting for one
// (preempted, or in a long send) is helped by no other thread while the
// CPUs are all busy: one more would only take turns on them, and every
// connection a preempted thread claimed waits a scheduler round.
#pragma once

#include <sys/types.h>

namespace quib {

// Whether thread tid of this process is on a CPU or waiting for one, rather
// than asleep in a system call or on a lock.  A thread that is gone is not.
bool thread_runnable(pid_t tid);

// The takers busy in a request, as the waiter found them.
struct TakerStalls {
    int blocked = 0;   // held up, asleep
    int runnable = 0;  // held up, on a CPU or waiting for one
    int moving = 0;    // busy, but not for long
};

// How many ready connections should go to the pool: one for each taker
// asleep in its request, and for those held up on a CPU only as many as
// CPUs are left free by the takers that run.
int taker_hand_offs(const TakerStalls &st, int cpus);

}  // namespace quib
