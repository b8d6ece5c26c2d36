// Atomic access to mem_obj.flags: loaders, senders, lookups and the
// reclamation change bits of one object from different threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "quib/cache.h"

namespace quib {

inline std::atomic_ref<uint32_t> obj_flags(mem_obj *obj) { return std::atomic_ref<uint32_t>(obj->flags); }

inline void set_obj_flags(mem_obj *obj, uint32_t bits) { obj_flags(obj).fetch_or(bits); }
inline void clear_obj_flags(mem_obj *obj, uint32_t bits) { obj_flags(obj).fetch_and(~bits); }
inline bool obj_has(mem_obj *obj, uint32_t bits) { return (obj_flags(obj).load() & bits) != 0; }

}  // namespace quib
