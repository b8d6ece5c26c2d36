// The table of active requests, read by the control module's request list.
#include "http/rq_hash.h"

#include <utility>

#include "util/abi_records.h"
#include "util/raii.h"
#include "util/xstrdup.h"

extern "C" {
rq_hash_row rq_hash[RQ_HASH_SIZE];
}

namespace {

// The rows are ready before any session or module can run.
struct RowsInit {
    RowsInit() {
        for (rq_hash_row &row : rq_hash) {
            pthread_mutex_init(&row.lock, nullptr);
            quib::name_lock(&row.lock, quib::LockRank::rq_row);
            row.link = nullptr;
        }
    }
};
const RowsInit rows_init;

}  // namespace

namespace quib {

// The table links requests of many sessions, and the control module's
// thread reads them: only live requests of a session go in.
void rq_hash_insert(request *rq) {
    QUIB_CHECK_RECORD(rq);
    rq_hash_row &row = rq_hash[rq_hash_row_of(rq->client_so)];
    MutexGuard g(row.lock);
    rq->hash_prev = nullptr;
    rq->hash_next = row.link;
    if (row.link) row.link->hash_prev = rq;
    row.link = rq;
}

void rq_hash_remove(request *rq) {
    rq_hash_row &row = rq_hash[rq_hash_row_of(rq->client_so)];
    MutexGuard g(row.lock);
    QUIB_CHECK_RECORD(rq);
    QUIB_CHECK_RECORD_OR_NULL(rq->hash_prev);
    QUIB_CHECK_RECORD_OR_NULL(rq->hash_next);
    if (rq->hash_prev) rq->hash_prev->hash_next = rq->hash_next;
    else if (row.link == rq) row.link = rq->hash_next;
    if (rq->hash_next) rq->hash_next->hash_prev = rq->hash_prev;
    rq->hash_next = rq->hash_prev = nullptr;
}

void set_rq_tag(request *rq, const char *tag) {
    char *copy = xstrdup(tag, "set_rq_tag()");
    char *old = nullptr;
    {
        MutexGuard g(rq_texts_lock(rq));
        old = std::exchange(rq->tag, copy);
    }
    xfree(old);
}

}  // namespace quib
