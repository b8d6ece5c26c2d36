// What the caching engine calls in other subsystems: the upstream request
// builders and connect functions, the error page of the client session, the
// bandwidth figures of the statistics, the module chains and the FTP
// gateway.  The subsystems that are optional at link time are declared weak
// and reached through the wrappers below, so the engine runs (unthrottled,
// without modules, without FTP) where they are absent.
#pragma once

#include <netinet/in.h>

#include "quib/cache.h"
#include "quib/request.h"

// Request marks of the upstream choice.  RQ_GO_DIRECT: a parent or
// neighbour was bypassed (local destination, or it answered 403/504), the
// origin is asked.  RQ_SERVED_DIRECT: the loader connects to the origin.
#ifndef RQ_GO_DIRECT
#define RQ_GO_DIRECT 0x2000u
#endif
#ifndef RQ_SERVED_DIRECT
#define RQ_SERVED_DIRECT 0x4000u
#endif

extern "C" {

// Upstream requests and connections.
char *build_direct_request(const char *method, url *u, const char *extra, request *rq, int flags);
char *build_parent_request(const char *method, url *u, const char *extra, request *rq, int flags);
int   server_connect(int client_so, url *u, request *rq);
int   server_connect_silent(int client_so, url *u, request *rq);
int   parent_connect(int client_so, const char *host, int port, request *rq);
int   parent_connect_silent(int client_so, const char *host, int port, request *rq);
int   peer_connect(int client_so, struct sockaddr_in *peer, request *rq);
int   peer_connect_silent(int client_so, struct sockaddr_in *peer, request *rq);

// The session's error page.
void say_bad_request(int so, const char *reason, const char *detail, int code, request *rq)
    __attribute__((weak));

// Bandwidth figures and counters.
int  session_bw_percent(request *rq) __attribute__((weak));
int  group_bw_percent(request *rq) __attribute__((weak));
void count_group_bytes(request *rq, int bytes) __attribute__((weak));
void count_session_bytes(request *rq, int bytes) __attribute__((weak));

// Module chain run before a body goes to the client.
int call_pre_body_chain(int so, mem_obj *obj, request *rq, int *flags) __attribute__((weak));

// The FTP gateway's loader for a revalidated ftp document.
void ftp_fill_mem_obj(int client_so, request *rq, av *headers, mem_obj *obj)
    __attribute__((weak));

// Hit counters of the statistics.
void count_request_hit(request *rq, int hit) __attribute__((weak));

}  // extern "C"

namespace quib::engine {

inline int group_usage(request *rq) { return group_bw_percent ? group_bw_percent(rq) : 0; }
inline int session_usage(request *rq) { return session_bw_percent ? session_bw_percent(rq) : 0; }

// Bytes that went to the client count against the group and session limits.
inline void account_sent(request *rq, int bytes) {
    if (bytes <= 0 || !rq) return;
    if (count_group_bytes) count_group_bytes(rq, bytes);
    if (count_session_bytes) count_session_bytes(rq, bytes);
}

inline void run_pre_body(int so, mem_obj *obj, request *rq) {
    if (call_pre_body_chain) call_pre_body_chain(so, obj, rq, nullptr);
}

inline void error_page(int so, const char *reason, const char *detail, int code, request *rq) {
    if (so > 0 && say_bad_request) say_bad_request(so, reason, detail, code, rq);
}

}  // namespace quib::engine
