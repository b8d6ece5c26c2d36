// ICP peering: answering neighbours' queries and asking the neighbours
// before a document is fetched.  The message handler runs in the ICP work
// queue; requesters wait on an icp_queue_elem entered in the pending-query
// table until a HIT, all MISS answers, or the ICP timeout.  The two entries
// the engine calls (ask_neighbours, address_of) are declared in
// cache/engine_deps.h.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include <string>

#include "cache/engine_deps.h"
#include "quib/config.h"
#include "quib/request.h"

// An ICP datagram handed from the main loop to the ICP work queue, whose
// handler owns and frees it (xfree of buf and of the job).
struct icp_job {
    struct sockaddr_in sa;
    struct sockaddr_in6 sa6;  // an IPv6 sender (family 0 for an IPv4 one)
    int                icp_so;
    char              *buf;   // ICP_JOB_BUF_SIZE bytes
    int                len;
};
inline constexpr int ICP_MAX_DATAGRAM = 16384;
inline constexpr int ICP_JOB_BUF_SIZE = ICP_MAX_DATAGRAM + 1;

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


}  // extern "C"

namespace quib {

// The ICP sockets as other threads see them (queries to neighbours go out
// on them): -1 while the main loop sets them up or when there is none.  The
// main loop publishes them once both listening sockets are ready.
int icp_socket();
int icp6_socket();
void publish_icp_sockets(int so, int so6);

}  // namespace quib

namespace quib::icp {

// The peer whose ICP address (address and ICP port) is `sa`, or nullptr.
// The caller holds config_lock for reading.
peer *peer_by_icp_addr(const sockaddr_storage &sa);
// A datagram from an IPv6 sender.
void process_icp_msg6(int so, const char *msg, int len, sockaddr_in6 sender);

// The URL text of a query for the request: the port is named unless it is 80.
std::string query_url(const request &rq);

// A fresh random request number, never 0.
uint32_t random_reqnum();

}  // namespace quib::icp
