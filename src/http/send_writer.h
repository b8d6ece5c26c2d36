// Answers whose client is slower than the server.  A send that found the
// client's socket full joins one of a few epoll sets (EPOLLOUT) and is
// written without blocking as the socket drains, so a slow reader costs a
// record and its descriptor rather than a thread held in a write.  A send
// that moves no byte for its idle limit is cut.
#pragma once

#include <cstddef>
#include <memory>

#include "util/record_check.h"

namespace quib {

class ParkedWrite : public CheckedRecord<kParkedWriteMagic> {
public:
    static constexpr const char *kRecordName = "ParkedWrite";
    enum class Step { Moved, Blocked, Done, Failed };
    enum class End { Whole, Failed, TimedOut };

    ParkedWrite() = default;
    ParkedWrite(const ParkedWrite &) = delete;
    ParkedWrite &operator=(const ParkedWrite &) = delete;
    virtual ~ParkedWrite() = default;

    virtual int socket() const = 0;
    virtual long idle_limit_ms() const = 0;
    // One non-blocking write; called when the socket is writable.
    virtual Step write_some() = 0;
    // Called once, on a writer thread (or the caller's when no writer
    // could take it), after the socket left the set: the record is then
    // destroyed.
    virtual void finish(End how) = 0;
};

// Takes w over and sends the rest as its socket drains.  Should the writer
// set be unavailable, the send finishes on the caller's thread, waiting.
void park_write(std::unique_ptr<ParkedWrite> w);

// Sends waiting in the writer set now.
size_t parked_writes();

}  // namespace quib
