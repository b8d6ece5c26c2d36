// Small owners for the C objects of the core: locks, descriptors and
// xmalloc'ed memory.  Every lock and descriptor in the core goes through one
// of these so that no early return can leave a mutex held or a socket open.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "quib/guards.hpp"
#include "quib/util.h"

namespace quib {

// The core's lock holders are the plug-ins' ones (quib/guards.hpp).
using MutexGuard = quibmod::MutexLock;
using ReadGuard = quibmod::ReadLock;
using WriteGuard = quibmod::WriteLock;

// Owns a file descriptor or socket; closes it once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept { if (this != &o) reset(o.release()); return *this; }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) { if (fd_ >= 0) ::close(fd_); fd_ = fd; }
private:
    int fd_ = -1;
};

struct XFree {
    void operator()(void *p) const { xfree(p); }
};
// A string or record allocated with xmalloc (the ABI's allocator).
template <typename T> using XPtr = std::unique_ptr<T, XFree>;

// Frees a list of xmalloc'ed nodes linked by `next`, each owning one
// xmalloc'ed text (a buffer chain, a string list).
template <typename Node, typename Text> void free_text_nodes(Node *node, Text *Node::*text) {
    while (node) {
        Node *next = node->next;
        xfree(node->*text);
        xfree(node);
        node = next;
    }
}

struct ChainFree {
    void operator()(buff *b) const { free_chain(b); }
};
using BuffChain = std::unique_ptr<buff, ChainFree>;

struct AvListFree {
    void operator()(av *a) const { free_av_list(a); }
};
using AvList = std::unique_ptr<av, AvListFree>;

}  // namespace quib
