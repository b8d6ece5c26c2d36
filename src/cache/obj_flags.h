// Atomic access to the fields of a mem_obj that several threads change:
// the flags (loaders, senders, lookups and the reclamation change bits of
// one object) and the answer's times (a 304 refresh).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "quib/cache.h"
#include "util/atomic_field.h"

namespace quib {

inline std::atomic_ref<uint32_t> obj_flags(mem_obj *obj) { return std::atomic_ref<uint32_t>(obj->flags); }

inline void set_obj_flags(mem_obj *obj, uint32_t bits) { obj_flags(obj).fetch_or(bits); }
inline void clear_obj_flags(mem_obj *obj, uint32_t bits) { obj_flags(obj).fetch_and(~bits); }
inline bool obj_has(mem_obj *obj, uint32_t bits) { return (obj_flags(obj).load() & bits) != 0; }

// The times of a stored answer (obj->times, request_time, response_time):
// a 304 refreshes them while other sessions judge the object's freshness,
// so each is read and written on its own as a relaxed atomic.  A judgement
// made across a refresh may see some fields old and some new, and
// revalidates once more or once less; no field is ever read half-written.
inline time_t obj_time(const time_t &field) { return quib::load_relaxed(field); }
inline void set_obj_time(time_t &field, time_t value) { quib::store_relaxed(field, value); }

}  // namespace quib
