// Clang's thread-safety annotations (-Wthread-safety), under their usual
// names.  They expand to nothing on other compilers; the clang build of CI
// compiles the core with -Wthread-safety -Werror, so a field marked
// GUARDED_BY read without its lock, or a function that REQUIRES a lock called
// without it, fails that build.  src/LOCKING.md lists the locks.
#pragma once

#include "quib/thread_safety.h"

#define CAPABILITY(x) QUIB_CAPABILITY(x)
#define SCOPED_CAPABILITY QUIB_TSA(scoped_lockable)
#define GUARDED_BY(x) QUIB_GUARDED_BY(x)
#define PT_GUARDED_BY(x) QUIB_PT_GUARDED_BY(x)
#define REQUIRES(...) QUIB_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUIB_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUIB_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUIB_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUIB_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUIB_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUIB_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUIB_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUIB_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QUIB_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUIB_TSA(no_thread_safety_analysis)
