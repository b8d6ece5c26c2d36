// What the caching engine calls in other subsystems: the upstream request
// builders and connect functions (upstream.h), the module chains (hooks.h),
// the error page of the client session (quib/session.h), the bandwidth
// figures of the statistics (bandwidth.h), and the layers above the engine:
// the ICP neighbour choice, the FTP gateway and the storages.  Those are
// plain declarations here, defined by their owners in the same library.
#pragma once

#include <netinet/in.h>

#include "cache/upstream.h"
#include "log/bandwidth.h"
#include "modules/hooks.h"
#include "quib/cache.h"
#include "quib/config.h"
#include "quib/request.h"
#include "quib/session.h"

struct disk_ref;

extern "C" {

// Neighbour choice by ICP for a request about to be fetched, done by the
// ICP code (query, wait up to icp_timeout, pending-query table, and the
// replies applied by process_hit / process_miss).  It checks the conditions
// of asking (neighbours configured, ICP socket open, destination not local)
// and logs with the caller's name `who`.  1 with *chosen and *type
// (PEER_PARENT / PEER_SIBLING) set when a neighbour was chosen, else 0.
int ask_neighbours(request *rq, const char *who, struct sockaddr_storage *chosen, int *type);

// The FTP gateway's loader for a revalidated ftp document.
void ftp_fill_mem_obj(int client_so, request *rq, av *headers, mem_obj *obj);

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
// Writes an unused document to a storage (the SWAP of memory reclamation).
void swap_out_object(mem_obj *obj);

// A kept document longer than the load window is written to a storage as it
// arrives.  Called once its header block is complete, before anybody else
// reads it: 1 when its body now goes to storage blocks (the chain then
// holds views of them), 0 when it stays in memory.
int begin_stored_body(mem_obj *obj);
// A kept chunked body that outgrew the load window in memory goes on in
// storage blocks taken as it grows; the bytes in memory stay where they are
// (readers may be in them) and are copied to the first blocks.  1 when it
// does (the chain then goes on with views of the blocks), 0 when it stays
// in memory.
int begin_growing_body(mem_obj *obj);
// Appends n body bytes of such a document; 0, or -1 when they could not be
// written (the document is then not kept).  A growing body: 1 when they
// would take it past maxresident, or no blocks are left for them; nothing
// of them was written.
int store_body_bytes(mem_obj *obj, const char *data, int n);
// A growing body past maxresident that its readers still need: written on
// (room allowing) but never recorded.
void stored_body_unkept(mem_obj *obj);
// Records the whole document in the index once its load has ended well;
// 0, or -1 when it stays unrecorded (its blocks go with the object).
int commit_stored_body(mem_obj *obj);
// The object that maps the blocks went: blocks that no record names are
// freed (through the eraser), the others are left to the index.
void end_stored_body(struct stored_body *b);

}  // extern "C"

namespace quib::icp {
// The neighbour's resolved ICP address (0 until resolved), read under the
// address mutex that guards its refresh.
sockaddr_storage address_of(const peer &p);
}  // namespace quib::icp

namespace quib::storage {
// Whether the storage index may be used (open and not disabled).
bool index_usable();
}  // namespace quib::storage

namespace quib::engine {

inline int group_usage(request *rq) { return group_bw_percent(rq); }
inline int session_usage(request *rq) { return session_bw_percent(rq); }

// Bytes that went to the client count against the group and session limits.
inline void account_sent(request *rq, int bytes) {
    if (bytes <= 0 || !rq) return;
    count_group_bytes(rq, bytes);
    count_session_bytes(rq, bytes);
}

inline void run_pre_body(int so, mem_obj *obj, request *rq) { call_pre_body_chain(so, obj, rq, nullptr); }

// status 0: the page of a refused request (400).
inline void error_page(int so, const char *reason, const char *detail, int code, request *rq,
                       int status = 0) {
    if (so <= 0) return;
    say_error_page(so, reason, detail, code, status, rq);
}

}  // namespace quib::engine
