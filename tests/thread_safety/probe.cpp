// Compiled by the thread_safety.* tests with clang -Wthread-safety -Werror:
// the marks of the core's records and guards hold when PROBE_UNLOCKED is
// not defined, and a read of a guarded field without its lock fails the
// build when it is.
#include "quib/cache.h"
#include "util/raii.h"

int references(mem_obj *obj) {
#ifdef PROBE_UNLOCKED
    return obj->refs;
#else
    quib::MutexGuard g(obj->lock);
    return obj->refs;
#endif
}

int decided(mem_obj *obj) {
    quib::MutexGuard g(obj->decision_lock);
    return obj->decided;
}

struct Own {
    quib::Mutex lock{quib::LockRank::pass_marks};
    int count GUARDED_BY(lock) = 0;
};

void bump(Own &o) {
#ifdef PROBE_UNLOCKED
    o.count++;
#else
    quib::MutexGuard g(o.lock);
    o.count++;
#endif
}
