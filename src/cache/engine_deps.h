// What the caching engine calls in other subsystems: the upstream request
// builders and connect functions (upstream.h), the module chains (hooks.h),
// the error page of the client session, the bandwidth figures of the
// statistics and the FTP gateway.  The last three are declared weak and
// reached through the wrappers below, so the engine runs (unthrottled,
// without FTP) where they are absent.
#pragma once

#include <netinet/in.h>

#include "cache/upstream.h"
#include "modules/hooks.h"
#include "quib/cache.h"
#include "quib/request.h"

extern "C" {

// The session's error page, without and with the failure's HTTP status.
void say_bad_request(int so, const char *reason, const char *detail, int code, request *rq)
    __attribute__((weak));
void say_error_page(int so, const char *reason, const char *detail, int code, int status,
                    request *rq) __attribute__((weak));

// Bandwidth figures and counters.
int  session_bw_percent(request *rq) __attribute__((weak));
int  group_bw_percent(request *rq) __attribute__((weak));
void count_group_bytes(request *rq, int bytes) __attribute__((weak));
void count_session_bytes(request *rq, int bytes) __attribute__((weak));

// Neighbour choice by ICP for a request about to be fetched, done by the
// ICP code (query, wait up to icp_timeout, pending-query table, and the
// replies applied by process_hit / process_miss).  It checks the conditions
// of asking (neighbours configured, ICP socket open, destination not local)
// and logs with the caller's name `who`.  1 with *chosen and *type
// (PEER_PARENT / PEER_SIBLING) set when a neighbour was chosen, else 0.
int ask_neighbours(request *rq, const char *who, struct sockaddr_storage *chosen, int *type)
    __attribute__((weak));

// The FTP gateway's loader for a revalidated ftp document.
void ftp_fill_mem_obj(int client_so, request *rq, av *headers, mem_obj *obj)
    __attribute__((weak));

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

inline void run_pre_body(int so, mem_obj *obj, request *rq) { call_pre_body_chain(so, obj, rq, nullptr); }

// status 0: the page of a refused request (400).
inline void error_page(int so, const char *reason, const char *detail, int code, request *rq,
                       int status = 0) {
    if (so <= 0) return;
    if (say_error_page) say_error_page(so, reason, detail, code, status, rq);
    else if (say_bad_request) say_bad_request(so, reason, detail, code, rq);
}

}  // namespace quib::engine
