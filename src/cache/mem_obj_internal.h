// Helpers shared by the memory-object sources.
#pragma once

#include "quib/cache.h"
#include "util/thread_safety.h"

namespace quib {

// A zeroed object for u in STATE_WAITING with OBJ_NEW, one writer, decided,
// not linked anywhere; counted in obj_number.  Nothing on allocation failure.
mem_obj *new_mem_obj(const url *u);
void     free_obj_url(mem_obj *obj);
// Puts obj at the head of row.
void     link_to_row(mem_obj *obj, url_row *row) REQUIRES(row->lock);
// obj is the document of u: same scheme and host (in any case), port and
// path.
bool     obj_is_for(const mem_obj *obj, const url *u);
// Drops one reference under the object's lock; returns the references left.
// A negative count ends the process.
int      release_ref(mem_obj *obj);

}  // namespace quib
