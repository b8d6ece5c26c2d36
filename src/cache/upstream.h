// Upstream requests and connections: the request texts sent to an origin
// server or to a proxy (parent or neighbour), the "Via:" mark with its loop
// detection, and the connect functions with their choice of local address.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "quib/request.h"

// Request marks of the upstream choice.  RQ_GO_DIRECT: a parent or
// neighbour is bypassed (local destination, or it answered 403/504) and the
// origin is asked.  RQ_SERVED_DIRECT: this request connects to the origin.
#ifndef RQ_GO_DIRECT
#define RQ_GO_DIRECT 0x2000u
#endif
#ifndef RQ_SERVED_DIRECT
#define RQ_SERVED_DIRECT 0x4000u
#endif

// Bit of the builders' flags: keep the client's HTTP version even when
// force_http11 is on.
#define BUILD_KEEP_CLIENT_VERSION 0x1

extern "C" {

// The complete request text for the origin server (xmalloc'ed, caller frees
// with xfree), or NULL on failure or when the request already passed this
// proxy.  extra is inserted verbatim after the request line.
char *build_direct_request(const char *method, url *u, const char *extra, request *rq, int flags);
// The same for a proxy; with RQ_GO_DIRECT set, the direct request.
char *build_parent_request(const char *method, url *u, const char *extra, request *rq, int flags);

// "%s %s\r\n" (attr, val), or "\r\n" when attr is empty; xmalloc'ed, or
// NULL when memory is short.
char *format_av_pair(const char *attr, const char *val);

// Sockets connected to the origin, the parent and a neighbour, or -1.  The
// plain variants answer the client with the error page before returning -1;
// the silent ones only log.
int server_connect(int client_so, url *u, request *rq);
int server_connect_silent(int client_so, url *u, request *rq);
int parent_connect(int client_so, const char *host, int port, request *rq);
int parent_connect_silent(int client_so, const char *host, int port, request *rq);
int peer_connect(int client_so, struct sockaddr_storage *peer, request *rq);
int peer_connect_silent(int client_so, struct sockaddr_storage *peer, request *rq);

// Binds a fresh socket to the local address the request's connection must
// come from; 0, or the failed bind's result (callers connect anyway).
int bind_server_so(int so, request *rq);

}  // extern "C"

namespace quib {

// This proxy's identity as it appears in "Via:": "host:port (Quib version)".
std::string via_mark(const char *host, int port, const char *ver);
// 1 when a Via line already carries this proxy's mark (preceded by a blank
// or a comma); exact, case-sensitive comparison.
bool via_has_loop(std::string_view via_line, std::string_view mark);

}  // namespace quib
