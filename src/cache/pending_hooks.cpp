// Stand-ins for the storage index and the eraser queue the memory cache
// calls (see pending_hooks.h); the module chains are in src/modules/.  Each answers as the real
// one does when there is nothing: no stored copy, no module.
#include "cache/pending_hooks.h"

extern "C" int locate_url_on_disk(url *, struct disk_ref **ref) {
    if (ref) *ref = nullptr;
    return -1;
}

extern "C" int disk_ref_storage_ready(const struct disk_ref *) { return 0; }

extern "C" int load_obj_from_disk(mem_obj *, struct disk_ref *) { return -1; }

extern "C" int put_on_eraser_queue(char *, struct disk_ref *) { return -1; }
