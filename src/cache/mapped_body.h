// Bodies held in a file-backed area: a kept document whose length is
// declared and large enough gets one buffer of exactly that length in a
// quib::FileArea, which the loader fills like any other buffer of the chain.
// Senders that reach that buffer hand its pages to the socket with sendfile
// instead of copying the bytes, the copy that dominates a large hit.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "quib/cache.h"
#include "util/file_area.h"

struct stored_body;

// Made by map_body with its memfd area, or by the storages for a document
// that lives in storage blocks (`runs`: views of the storage file, one per
// run of consecutive blocks, sorted by address; `stored`: the storage's
// own record of the blocks, released with the object).
// A body of unknown length written to storage blocks grows while senders
// read it: its runs are appended in body order (not address order) to a
// vector whose room was reserved before the first, and `grown` tells how
// many of them a sender may look at.
struct mapped_body {
    std::unique_ptr<quib::FileArea> area;
    std::vector<std::unique_ptr<quib::FileArea>> runs;
    std::atomic<size_t> grown{0};
    stored_body *stored = nullptr;
    ~mapped_body();
};

namespace quib::engine {

// Bodies shorter than this stay in ordinary buffers: one writev of header
// block and body costs less than a send and a sendfile.
inline constexpr int kMinMappedBody = 32 * 1024;

// Gives obj's body its file-backed buffer, moving in the body bytes that
// came with the header block.  Only while nobody else reads the chain
// (before STATE_HEADERS).  Nothing changes for a body that is short, of
// unknown or chunked length, not kept, longer than declared, or when no
// area is to be had: the body then stays in ordinary buffers.
void map_body(mem_obj *obj);

// Releases obj's area.  Its buffer stays in the chain without data, so a
// free_chain that follows frees the rest as usual.
void unmap_body(mem_obj *obj);

// The area holding the readable bytes at p, if p lies in obj's.
inline const FileArea *area_at(const mapped_body *m, const char *p) {
    if (!m) return nullptr;
    if (m->area) return m->area->holds(p) ? m->area.get() : nullptr;
    if (const size_t grown = m->grown.load(std::memory_order_acquire)) {
        const std::unique_ptr<FileArea> *r = m->runs.data();
        for (size_t i = grown; i-- > 0;)
            if (r[i]->holds(p)) return r[i].get();
        return nullptr;
    }
    auto it = std::upper_bound(m->runs.begin(), m->runs.end(), p,
                               [](const char *x, const std::unique_ptr<FileArea> &r) { return x < r->data(); });
    if (it == m->runs.begin()) return nullptr;
    --it;
    return (*it)->holds(p) ? it->get() : nullptr;
}

}  // namespace quib::engine
