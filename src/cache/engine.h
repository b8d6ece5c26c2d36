// Entry points of the caching engine that the client session calls: a miss
// is loaded by fill_mem_obj, a found object is served by send_from_mem, an
// uncacheable request is forwarded by send_not_cached.  C linkage: the
// session, the FTP gateway and the plug-ins reach them by these names.
#pragma once

#include <netinet/in.h>

#include "quib/cache.h"
#include "quib/request.h"

// Revalidation flags of send_from_mem / send_data_from_obj.
#define RFLAG_MUST_REVALIDATE 1
#define RFLAG_SERVE_STALE     2
#define RFLAG_HEURISTIC       4

// Send flags of a send_cursor (cache/send_cursor.h).
#define SEND_BANDWIDTH     0x1
#define SEND_DECODE_CHUNKS 0x2

// Where a load comes from.
#define SOURCE_DIRECT  0
#define SOURCE_PARENT  1
#define SOURCE_SIBLING 2

extern "C" {

void fill_mem_obj(int client_so, request *rq, av *headers, mem_obj *obj, int server_so,
                  int source, struct sockaddr_storage *peer);
int  continue_load(request *rq, int client_so, int server_so, mem_obj *obj);

void send_from_mem(int client_so, request *rq, av *headers, mem_obj *obj, int rflags);
mem_obj *check_validity(int server_so, request *rq, const char *method, mem_obj *obj,
                        int via_proxy);
void send_not_cached(int client_so, request *rq, av *headers);
void send_error_answer(int so, int code, const char *reason);

void send_data_from_obj(request *rq, int client_so, mem_obj *obj, int rflags);
// Copies the upstream's bytes to the client without keeping them until the
// upstream closes, `limit` bytes have gone through (limit < 0: no limit),
// or the client is gone.  Nothing the client sends after its request goes
// upstream: the proxy never checked it.  1 when the limit was reached, 0
// when the upstream closed, -1 on a failure, a time-out or a departed client.
int  relay(mem_obj *obj, request *rq, int client_so, int server_so, long long limit);

}  // extern "C"
