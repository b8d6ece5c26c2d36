/* quib plug-in ABI: Clang's thread-safety attributes, for the lock types and
 * the records whose fields a lock guards.  They change no type and no layout:
 * quib_mutex_t is pthread_mutex_t and quib_rwlock_t is pthread_rwlock_t, with
 * the mark that lets `clang -Wthread-safety` check who holds what.  Every
 * other compiler (and C) sees the plain types and no attributes. */
#ifndef QUIB_THREAD_SAFETY_H
#define QUIB_THREAD_SAFETY_H

#include <pthread.h>

#if defined(__clang__) && defined(__cplusplus)
#define QUIB_TSA(x) __attribute__((x))
#else
#define QUIB_TSA(x)
#endif

#define QUIB_CAPABILITY(name) QUIB_TSA(capability(name))
#define QUIB_GUARDED_BY(lock) QUIB_TSA(guarded_by(lock))
#define QUIB_PT_GUARDED_BY(lock) QUIB_TSA(pt_guarded_by(lock))

typedef pthread_mutex_t QUIB_CAPABILITY("mutex") quib_mutex_t;
typedef pthread_rwlock_t QUIB_CAPABILITY("rwlock") quib_rwlock_t;

#endif
