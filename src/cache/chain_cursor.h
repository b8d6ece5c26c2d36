// A read position in a buffer chain that may still be growing at its end:
// (buffer, offset) plus a bound on how many bytes may be consumed, taken
// from the size the loader has published.  Used by the senders to walk a
// shared chain without copying it.
#pragma once

#include "quib/util.h"
#include "util/atomic_field.h"

namespace quib::engine {

class chain_cursor {
public:
    chain_cursor(buff *b, int off, int limit) : b_(b), off_(off), left_(limit) {}

    // Bytes readable in the current buffer (within the bound); moves on to
    // the next buffer when the current one is used up and a next exists.
    int contiguous() {
        for (;;) {
            if (!b_ || left_ <= 0) return 0;
            // The loader publishes used and next with release stores.
            const int in_buf = quib::load_acquire(b_->used) - off_;
            if (in_buf > 0) return in_buf < left_ ? in_buf : left_;
            buff *next = quib::load_acquire(b_->next);
            if (!next) return 0;
            b_ = next;
            off_ = 0;
        }
    }
    const char *data() const { return b_->data + off_; }
    // Consumes n bytes of the current buffer (n <= contiguous()).
    void advance(int n) { off_ += n; left_ -= n; consumed_ += n; }

    // One byte, or -1 at the end of the readable data.
    int peek() { return contiguous() > 0 ? static_cast<unsigned char>(*data()) : -1; }

    buff *buffer() const { return b_; }
    int offset() const { return off_; }
    int consumed() const { return consumed_; }

private:
    buff *b_;
    int off_;
    int left_;
    int consumed_ = 0;
};

// Reads one chunk-size line at the cursor, after skipping leading
// whitespace.  Result: the chunk size (>= 0); kChunkNeedMore when the line
// is not complete yet (the cursor is then unusable: restart from a copy);
// kChunkBadLine when the line is too long or holds no hexadecimal size.
inline constexpr long kChunkNeedMore = -1;
inline constexpr long kChunkBadLine = -2;
inline constexpr int kMaxChunkLine = 31;
long read_chunk_size_line(chain_cursor &c, char (&line)[kMaxChunkLine + 1]);

// Decoded length of a complete chunked body starting at (b, 0): the sum of
// the chunk sizes up to the last chunk; -1 when the body is not a complete
// well-formed chunked body.
long long chunked_body_length(buff *b);

}  // namespace quib::engine
