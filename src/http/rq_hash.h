// Registration of a session's request in the table of active requests.
#pragma once

#include "quib/session.h"

namespace quib {

// Row of the table for a client socket.
inline int rq_hash_row_of(int client_so) { return (client_so < 0 ? -client_so : client_so) % 255; }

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
