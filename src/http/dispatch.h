// The engines a client session hands its request to once the access checks
// passed.
#pragma once

#include <netinet/in.h>

#include "quib/cache.h"
#include "quib/request.h"

// Revalidation flags of send_from_mem.
#define RFLAG_MUST_REVALIDATE 1
#define RFLAG_SERVE_STALE     2
#define RFLAG_HEURISTIC       4

extern "C" {

// CONNECT tunnel; returns when the tunnel ends (the session closes the socket).
void send_ssl(int client_so, request *rq);
// PURGE of the request's URL.
void make_purge(int client_so, request *rq);
// Forwards a request that may not be cached and relays the answer.
void send_not_cached(int client_so, request *rq, av *headers);
// Serves a found object, revalidating it as rflags ask.
void send_from_mem(int client_so, request *rq, av *headers, mem_obj *obj, int rflags);
// Fills a new object from the origin (or a neighbour) while relaying it.  The
// session passes server_so 0, source 0 and no peer.
void fill_mem_obj(int client_so, request *rq, av *headers, mem_obj *obj, int server_so,
                  int source, struct sockaddr_storage *peer);
// The same for ftp URLs.
void ftp_fill_mem_obj(int client_so, request *rq, av *headers, mem_obj *obj);

}  // extern "C"
