#include "cache/parked_send.h"

#include <poll.h>

#include <cerrno>

#include "cache/client_conn.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "log/access_log.h"
#include "util/abi_records.h"

namespace quib::engine {

namespace {

// Writable, yet nothing moved this many times: the chain ends before the
// object does, and waiting would not change that.
constexpr int kStuckRounds = 3;
constexpr int kDrainGraceMs = 2;

}  // namespace

BodyRest::BodyRest(const send_cursor &at, int end, bool whole_at_end)
    : at_(at), end_(end), whole_at_end_(whole_at_end) {
    // The rest of the send goes to a writer thread with this object.
    QUIB_CHECK_RECORD(at_.obj);
    // A ready object's chain is published whole: no object to ask.
    at_.published = true;
    at_.flags = 0;
    bump(at_.obj, &mem_obj::refs, 1);
    bump(at_.obj, &mem_obj::readers, 1);
}

BodyRest::~BodyRest() {
    QUIB_CHECK_RECORD(at_.obj);
    bump(at_.obj, &mem_obj::readers, -1);
    leave_obj(at_.obj);
    if (logged_) leave_obj(logged_);
}

BodyRest::Step BodyRest::write_some(int so, request *rq) {
    QUIB_CHECK_RECORD(this);
    QUIB_CHECK_RECORD(at_.obj);
    if (whole_) return Step::Done;
    at_.so = so;
    at_.rq = rq;
    const int before = at_.sent;
    if (send_data_from_buff_no_wait(at_) != 0) return Step::Failed;
    const int moved = at_.sent - before;
    count_sent(at_);
    if (at_.left != -1 && at_.left <= 0) {
        whole_ = true;
        return Step::Done;
    }
    if (at_.sent >= end_) {
        whole_ = whole_at_end_;
        return whole_ ? Step::Done : Step::Failed;
    }
    if (moved > 0) {
        stuck_ = 0;
        return Step::Moved;
    }
    // The socket said it was writable and took nothing, again and again:
    // it is the chain that cannot go on.
    return ++stuck_ >= kStuckRounds ? Step::Failed : Step::Blocked;
}

void BodyRest::defer_log(mem_obj *logged, long long start_ms) {
    log_deferred_ = true;
    start_ms_ = start_ms;
    if (logged) bump(logged, &mem_obj::refs, 1);
    if (logged_) leave_obj(logged_);
    logged_ = logged;
}

void BodyRest::write_log(request *rq) const {
    QUIB_CHECK_RECORD(this);
    if (log_deferred_) log_access(static_cast<int>(now_ms() - start_ms_), rq, logged_);
}

bool drains_soon(int so) {
    pollfd p{so, POLLOUT, 0};
    for (;;) {
        const int rc = poll(&p, 1, kDrainGraceMs);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

bool park_rest(const send_cursor &at, int end, bool whole_at_end) {
    ClientConnection *c = client_connection(at.so);
    // A TLS connection's bytes go through its wrapper, never straight to
    // the socket: only a plain socket is written by the writer set.
    if (!c || c->tls || c->parked || !at.obj) return false;
    c->parked = std::make_unique<BodyRest>(at, end, whole_at_end);
    return true;
}

bool defer_access_log(request *rq, mem_obj *logged, long long start_ms) {
    ClientConnection *c = rq ? client_connection(rq->client_so) : nullptr;
    if (!c || !c->parked) return false;
    c->parked->defer_log(logged, start_ms);
    return true;
}

}  // namespace quib::engine
