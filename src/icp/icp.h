// ICP peering: answering neighbours' queries and asking the neighbours
// before a document is fetched.  The message handler runs in the ICP work
// queue; requesters wait on an icp_queue_elem entered in the pending-query
// table until a HIT, all MISS answers, or the ICP timeout.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include <string>

#include "quib/config.h"
#include "quib/request.h"

extern "C" {

// One pending query of a requesting thread.
struct icp_queue_elem {
    uint32_t           reqnum;      // 0 once the requester stopped waiting
    int                expected;    // answers still awaited
    int                waiting;     // 1 while a requester waits
    pthread_cond_t     cond;
    pthread_mutex_t    mutex;
    int                chosen;
    int                chosen_type; // PEER_PARENT or PEER_SIBLING
    struct sockaddr_storage chosen_addr; // address with the neighbour's HTTP port
    int                signalled;   // set with every signal: the wait is over
};
typedef struct icp_queue_elem icp_queue_elem;

// One HIT or MISS from a configured neighbour.
struct icp_reply {
    struct sockaddr_storage addr;   // the neighbour's address with its HTTP port
    int                type;        // PEER_PARENT or PEER_SIBLING
    uint32_t           reqnum;
};
typedef struct icp_reply icp_reply;

void init_icp_query_table(void);
// The pending-query table (128 rows, integer keys).
struct hash *icp_query_table(void);

void process_icp_msg(int so, const char *msg, int len, struct sockaddr_in *sender);
void send_icp_op(int so, struct sockaddr_in *sa, int op, uint32_t reqnum, const char *url);
void send_icp_op_err(int so, struct sockaddr_in *sa, uint32_t reqnum);
int  send_icp_requests(request *rq, icp_queue_elem *q, struct hash_entry **he);
int  process_hit(icp_reply *r, icp_queue_elem *q);
int  process_miss(icp_reply *r, icp_queue_elem *q);

// The ICP work queue's handler: one received datagram (an icp_job), freed here.
void icp_job_handler(void *job);

// Neighbour choice for a request about to be fetched; see cache/engine_deps.h.
int ask_neighbours(request *rq, const char *who, struct sockaddr_storage *chosen, int *type);

}  // extern "C"

namespace quib::icp {

// The peer whose ICP address (address and ICP port) is `sa`, or nullptr.
// The caller holds config_lock for reading.
peer *peer_by_icp_addr(const sockaddr_storage &sa);
// A datagram from an IPv6 sender.
void process_icp_msg6(int so, const char *msg, int len, sockaddr_in6 sender);

// The neighbour's resolved ICP address (0 until resolved), read under the
// address mutex that guards its refresh.
sockaddr_storage address_of(const peer &p);

// The URL text of a query for the request: the port is named unless it is 80.
std::string query_url(const request &rq);

// A fresh random request number, never 0.
uint32_t random_reqnum();

}  // namespace quib::icp
