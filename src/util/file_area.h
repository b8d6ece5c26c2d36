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
    // A read-only view of `length` bytes of an existing file from
    // `file_offset` (a multiple of the page size), sharing its descriptor
    // with the other views of that file.  Its pages are the file's own in
    // the page cache: they count against the process only where it touches
    // them, and leave with sendfile untouched.  Nothing when mmap refuses.
    static std::unique_ptr<FileArea> view(std::shared_ptr<Fd> file, off_t file_offset, size_t length);
    ~FileArea();
    FileArea(const FileArea &) = delete;
    FileArea &operator=(const FileArea &) = delete;

    char *data() const { return data_; }
    size_t length() const { return length_; }
    int fd() const { return fd_->get(); }
    // Position of data() in the file behind fd().
    off_t file_offset() const { return base_; }
    bool holds(const char *p) const { return p >= data_ && p < data_ + length_; }

    // Areas held by the process now, and the most it may hold.
    static long held();
    static long limit();

    static constexpr long kMaxAreas = 65536;

private:
    FileArea(std::shared_ptr<Fd> fd, char *data, size_t length, off_t base, bool counted)
        : fd_(std::move(fd)), data_(data), length_(length), base_(base), counted_(counted) {}
    std::shared_ptr<Fd> fd_;
    char *data_;
    size_t length_;
    off_t base_;
    bool counted_;  // a memfd of its own, counted in held()
};

// Sends up to n bytes of the area from `offset` to the socket without
// waiting (the socket must be non-blocking): bytes sent, 0 when the socket
// is full, -1 on failure (errno set).
ssize_t send_from_area(int so, const FileArea &area, size_t offset, size_t n);

}  // namespace quib
