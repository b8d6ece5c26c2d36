// Memory reclamation passes and their service threads.
#pragma once

#include <cstdint>

#include "quib/cache.h"

extern "C" {

// flush_mem_cache (quib/cache.h) is one pass: above lo_mark it writes
// unused documents out (SWAP), above mem_max it drops them (DROP).  The
// control module's flush runs it with lo_mark 0.
// A drop-only pass that counts the bytes a running pass has yet to free.
void drop_mem_cache(void);

// Memory charged to (or, negative, released from) the URL table: a cache
// growing past lo_mark wakes the collector before its next round.
void memory_charged(int64_t bytes);

// Back-pressure of the swap-out: a loader that has just added a document
// waits here (no lock held) while memory is above mem_max and a storage is
// being written, so documents the storage can take are written rather than
// dropped.  It waits while the writes make progress, a few seconds at most.
void await_memory_room(void);

void *garbage_collector_thread(void *);
void *garbage_drop_thread(void *);

}  // extern "C"
