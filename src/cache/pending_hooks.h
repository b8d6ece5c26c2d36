// Calls of the memory cache into the storage code and the module chains.
// Until those subsystems provide them, pending_hooks.cpp answers "nothing
// there" for each; the owner replaces the stand-in there.
#pragma once

#include "quib/cache.h"

extern "C" {

// Storage index: 0 and a record the caller owns (xfree), or -1.  The caller
// holds config_lock for reading.
int locate_url_on_disk(url *u, struct disk_ref **ref);
// 1 when the storage that holds `ref` exists and is ready.
int disk_ref_storage_ready(const struct disk_ref *ref);
// Rebuild obj from its stored blocks; 0 or -1 (the object then has no chain).
int load_obj_from_disk(mem_obj *obj, struct disk_ref *ref);
// Hand {key, ref} to the eraser without waiting.  0: the eraser owns both;
// -1: refused, the caller still owns both.
int put_on_eraser_queue(char *key, struct disk_ref *ref);

// match_headers chain of the headers-match modules: 0 when the stored
// variant fits the request (also when no module is loaded).
int call_match_headers_chain(mem_obj *obj, request *rq, int *flags);
// redir_rewrite_header chain of the request's redirectors.  A module may put
// a new xmalloc'ed line in *line; the caller keeps ownership of the line it
// passed and frees both.
int call_redir_rewrite_header_chain(char **line, request *rq, int *flags);

}  // extern "C"
