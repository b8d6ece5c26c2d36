// Reading a client's request header block into a growing buffer.
#pragma once

#include <time.h>

#include "quib/request.h"

namespace quib {

struct ReadLimits {
    int    wait_seconds = 100;          // one wait for input
    time_t total_seconds = 600;         // the whole request, from the session start
    int    max_bytes = 64 * 1024;       // header block (and the body bytes read with it)
    // Take only the bytes that are there: a head not complete yet gives
    // Incomplete instead of a wait, so that the connection can wait for the
    // rest in the idle set rather than on a thread.
    bool   no_wait = false;
};

enum class ReadResult {
    Done,        // rq->headers_done is set
    Closed,      // the client closed before the end of the header block
    TooSlow,     // the total time ran out
    Failed,      // read error
    NoMemory,
    BadRequest,  // check_headers refused the bytes (the page is not sent yet)
    TooLarge,    // the header block exceeds max_bytes (the page is not sent yet)
    Incomplete,  // no_wait: the head is not complete and nothing more is there yet
};

// The read buffer: starts at 1500 bytes, is replaced by one 64 bytes larger
// whenever it is full, and is always zero-terminated after the data.
class RequestBuffer {
public:
    RequestBuffer() = default;
    ~RequestBuffer();
    RequestBuffer(const RequestBuffer &) = delete;
    RequestBuffer &operator=(const RequestBuffer &) = delete;

    bool allocate();        // false: no memory
    bool grow_if_full();    // false: no memory
    char *data() { return data_; }
    int used() const { return used_; }
    int size() const { return size_; }
    int free_space() const { return size_ - used_ - 1; }  // one byte for the terminator
    char *free_part() { return data_ + used_; }
    void commit(int n);
    bool append(const char *data, int n);  // false: no memory

private:
    char *data_ = nullptr;
    int   size_ = 0;
    int   used_ = 0;
};

// Reads until the header block has been parsed into rq.  started is the
// session's start on the server clock.  Bytes already in buf (the rest of
// an earlier read on the connection) are parsed before anything is read.
// header_end, when given, receives the offset in buf just after the header
// block: the body, or the next request, starts there.
ReadResult read_request(int so, request *rq, RequestBuffer &buf, time_t started,
                        const ReadLimits &limits = ReadLimits{}, int *header_end = nullptr);

}  // namespace quib
