/* quib plug-in ABI: the client session: the table of active requests and the
 * bad-request page. */
#ifndef QUIB_SESSION_H
#define QUIB_SESSION_H

#include "quib/export.h"
#include "quib/thread_safety.h"

#include <pthread.h>

#include "quib/request.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Active requests: a request lives in row (client socket mod 255) for the
 * life of its session, linked through hash_next/hash_prev.  Read a row only
 * while holding its mutex.  A request's method, url and tag are replaced
 * only under its row's mutex, so a reader holding it sees them whole. */
#define RQ_HASH_SIZE 256

struct rq_hash_row {
    quib_mutex_t    lock;
    struct request *link QUIB_GUARDED_BY(lock);
};
typedef struct rq_hash_row rq_hash_row;

QUIB_API extern rq_hash_row rq_hash[RQ_HASH_SIZE];

/* The row of the requests of client socket client_so. */
static inline rq_hash_row *rq_hash_row_for(int client_so) {
    return &rq_hash[(client_so < 0 ? -client_so : client_so) % (RQ_HASH_SIZE - 1)];
}

/* Answers the client with the bad-request page (status 400) after the error
 * modules had their say.  detail is client text and is shown escaped; reason
 * is the server's own HTML.  Either may be NULL.  rq may be NULL. */
QUIB_API void say_bad_request(int so, const char *reason, const char *detail, int code, request *rq);

/* The same page with the HTTP status that goes with the failure: 502 for an
 * origin, parent or FTP server that cannot be reached or named, 504 for one
 * that never answered, 400 for a malformed request, and so on.  code stays
 * the refusal code the error modules and their templates know.  status 0
 * is say_bad_request: 400 on the core's page, the module's choice by code. */
QUIB_API void say_error_page(int so, const char *reason, const char *detail, int code, int status,
                    request *rq);

/* The reason phrase of a status the proxy answers with itself. */
static inline const char *quib_status_text(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default:  return "Error";
    }
}

#ifdef __cplusplus
}
#endif

#endif
