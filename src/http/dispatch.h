// The engines a client session hands its request to once the access checks
// passed: the caching engine's entry points (cache/engine.h), the CONNECT
// tunnel, PURGE and the FTP gateway.
#pragma once

#include <netinet/in.h>

#include "cache/engine.h"
#include "cache/engine_deps.h"  // ftp_fill_mem_obj, the FTP gateway's loader
#include "quib/cache.h"
#include "quib/request.h"

extern "C" {

// CONNECT tunnel; returns when the tunnel ends (the session closes the socket).
void send_ssl(int client_so, request *rq);
// PURGE of the request's URL.
void make_purge(int client_so, request *rq);

}  // extern "C"
