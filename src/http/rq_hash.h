// Registration of a session's request in the table of active requests.
#pragma once

#include "quib/session.h"

namespace quib {

// Row of the table for a client socket.
inline int rq_hash_row_of(int client_so) { return static_cast<int>(rq_hash_row_for(client_so) - rq_hash); }

// The lock under which rq's method, URL and tag change, so that the request
// list reads them whole while the session runs.
inline pthread_mutex_t &rq_texts_lock(const request *rq) { return rq_hash_row_for(rq->client_so)->lock; }

// Replaces rq's tag (the access log's result word) under its row lock.
void set_rq_tag(request *rq, const char *tag);

void rq_hash_insert(request *rq);
void rq_hash_remove(request *rq);

// Keeps a request in the table for the lifetime of the object.
class ActiveRequest {
public:
    explicit ActiveRequest(request *rq) : rq_(rq) { rq_hash_insert(rq_); }
    ~ActiveRequest() { rq_hash_remove(rq_); }
    ActiveRequest(const ActiveRequest &) = delete;
    ActiveRequest &operator=(const ActiveRequest &) = delete;
private:
    request *rq_;
};

}  // namespace quib
