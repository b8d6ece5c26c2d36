/* quib plug-in ABI: the client session: the table of active requests and the
 * bad-request page. */
#ifndef QUIB_SESSION_H
#define QUIB_SESSION_H

#include <pthread.h>

#include "quib/request.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Active requests: a request lives in row (client socket mod 255) for the
 * life of its session, linked through hash_next/hash_prev.  Read a row only
 * while holding its mutex. */
#define RQ_HASH_SIZE 256

struct rq_hash_row {
    pthread_mutex_t lock;
    struct request *link;
};
typedef struct rq_hash_row rq_hash_row;

extern rq_hash_row rq_hash[RQ_HASH_SIZE];

/* Answers the client with the bad-request page (status 400) after the error
 * modules had their say.  detail is client text and is shown escaped; reason
 * is the server's own HTML.  Either may be NULL.  rq may be NULL. */
void say_bad_request(int so, const char *reason, const char *detail, int code, request *rq);

#ifdef __cplusplus
}
#endif

#endif
