// Small helpers shared by the loaders and senders of the caching engine.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

#include "quib/cache.h"
#include "quib/log.h"
#include "http/rq_hash.h"
#include "util/monotonic.h"
#include "util/non_blocking.h"
#include "util/raii.h"
#include "util/xstrdup.h"

namespace quib::engine {

inline constexpr int kIoTimeout = 300;

// The engine's loaders and senders name these unqualified.
using quib::now_ms;
using quib::set_non_blocking;
using quib::set_rq_tag;
using quib::set_rq_text;

inline void set_no_delay(int so) {
    int one = 1;
    setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Adds to a counter of the object under its lock.
inline void bump(mem_obj *obj, int mem_obj::*field, int delta) {
    MutexGuard g(obj->lock);
    obj->*field += delta;
}

inline int refs_of(mem_obj *obj) {
    MutexGuard g(obj->lock);
    return obj->refs;
}

// Bytes appended to the object become visible to its senders.
inline void publish(mem_obj *obj, int bytes) {
    MutexGuard g(obj->state_lock);
    obj->size += bytes;
    pthread_cond_broadcast(&obj->state_cond);
}

inline int state_of(mem_obj *obj) {
    MutexGuard g(obj->state_lock);
    return obj->state;
}

// Copies what the parsed answer says of the document (status, flags, times,
// stale extensions) into the object.
void copy_answer_fields(mem_obj *obj, const server_answer &a);

// Copies the parsed answer into the object once its header block is
// complete; a response without Date is dated now.
void take_answer(mem_obj *obj, const server_answer &a);

// Parent settings copied under the configuration lock.
struct parent_settings {
    bool configured = false;
    std::string host;
    int port = 0;
    std::string auth;  // empty: none
    bool tls = false;  // reached over TLS
};
parent_settings current_parent();

}  // namespace quib::engine
