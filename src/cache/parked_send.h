// The rest of a hit's body when the client's socket is full.  A ready
// object no longer changes, so what is left to send is a position in its
// chain and a count: the sender hands that to the client's connection
// instead of waiting for the socket on its thread, and the session passes
// it to the writer set (http/send_writer.h), which sends the rest as the
// socket drains.  The access-log line is written when the last byte went.
#pragma once

#include "cache/send_cursor.h"
#include "quib/cache.h"
#include "quib/request.h"
#include "util/record_check.h"

namespace quib::engine {

// A ready object's body from one position on.  Holds a reference and a
// reader's count on the object, so neither the reclaimer nor a newer copy
// takes the chain (or the file behind it) away meanwhile.
class BodyRest : public CheckedRecord<kBodyRestMagic> {
public:
    static constexpr const char *kRecordName = "BodyRest";
    // `at`: the sender's cursor over a ready object, sending it as it is;
    // the send is over at `end` (the object's size), where the answer is
    // complete when `whole_at_end`.
    BodyRest(const send_cursor &at, int end, bool whole_at_end);
    ~BodyRest();
    BodyRest(const BodyRest &) = delete;
    BodyRest &operator=(const BodyRest &) = delete;

    enum class Step { Moved, Blocked, Done, Failed };
    // One non-blocking write of as much as the socket takes; the bytes
    // moved count as rq's.
    Step write_some(int so, request *rq);
    bool whole() const { return whole_; }
    int idle_limit_s() const { return at_.idle_limit_s; }

    // The access-log line the engine would have written as the send ended.
    void defer_log(mem_obj *logged, long long start_ms);
    void write_log(request *rq) const;

private:
    send_cursor at_;
    int end_;
    bool whole_at_end_;
    bool whole_ = false;
    int stuck_ = 0;  // writes in a row that moved nothing
    bool log_deferred_ = false;
    mem_obj *logged_ = nullptr;
    long long start_ms_ = 0;
};

// The sender's hand-off: true when the rest of the body was taken over by
// the connection of the cursor's socket (it is a session's plain socket and
// nothing else is parked on it), and the sender returns at once.
bool park_rest(const send_cursor &at, int end, bool whole_at_end);

// A client that empties its full socket within a moment (a fast reader)
// keeps its thread: handing the send over would cost more than the wait.
bool drains_soon(int so);

// Instead of log_access at the end of a send: true when the send was
// parked, and its line is written when it ends.
bool defer_access_log(request *rq, mem_obj *logged, long long start_ms);

}  // namespace quib::engine
