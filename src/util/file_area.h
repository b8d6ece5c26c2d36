// A byte area held in an anonymous in-memory file (memfd) and mapped into
// the process.  Sockets can be fed from it with sendfile(): the kernel then
// queues the area's pages themselves instead of copying the bytes into new
// socket buffers.  An area is meant to be written once, front to back, and
// never rewritten: pages still queued on a socket when the area goes away
// keep their bytes, since the socket holds its own reference to them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "util/raii.h"

namespace quib {

class FileArea {
public:
    // An area of at least `length` bytes (whole pages), or nothing when the
    // system refuses one or the process already holds its share of them:
    // each area costs a descriptor, so at most a quarter of the descriptor
    // limit (and no more than kMaxAreas) are held at once.
    static std::unique_ptr<FileArea> create(size_t length);
    ~FileArea();
    FileArea(const FileArea &) = delete;
    FileArea &operator=(const FileArea &) = delete;

    char *data() const { return data_; }
    size_t length() const { return length_; }
    int fd() const { return fd_.get(); }
    bool holds(const char *p) const { return p >= data_ && p < data_ + length_; }

    // Areas held by the process now, and the most it may hold.
    static long held();
    static long limit();

    static constexpr long kMaxAreas = 65536;

private:
    FileArea(Fd fd, char *data, size_t length) : fd_(std::move(fd)), data_(data), length_(length) {}
    Fd fd_;
    char *data_;
    size_t length_;
};

// Sends up to n bytes of the area from `offset` to the socket without
// waiting (the socket must be non-blocking): bytes sent, 0 when the socket
// is full, -1 on failure (errno set).
ssize_t send_from_area(int so, const FileArea &area, size_t offset, size_t n);

}  // namespace quib
