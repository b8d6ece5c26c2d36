// Stand-ins for subsystems that do not exist yet; see pending_subsystems.h.
#include "core/pending_subsystems.h"

#include "core/cycle_state.h"
#include "quib/util.h"
#include "util/raii.h"

extern "C" {

// URL table of memory objects: filled by the memory-object subsystem.
void init_url_table(void) {}
// rq_hash of active requests: filled by the client session.
void init_rq_hash(void) {}
// DNS cache rows: filled by the resolver.
void init_dns_cache(void) {}

}
