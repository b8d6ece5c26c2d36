// Finds the end of a chunked message body (RFC 9112 section 7.1) as its
// bytes go by, without decoding or copying them: a relay forwards the bytes
// as they are and learns where the body stops, so the connection can carry
// the next message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quib {

class ChunkScanner {
public:
    // Looks at up to len bytes; returns how many belong to the body.  Fewer
    // than len only when the body ended (done()) or the framing is broken
    // (failed()); the bytes after the end belong to the next message.
    size_t feed(const char *data, size_t len);
    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }

private:
    enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, LastLf, Done, Failed };
    State state_ = State::Size;
    uint64_t left_ = 0;          // data bytes left in this chunk
    int digits_ = 0;             // hexadecimal digits of the size line
    size_t trailer_len_ = 0;     // length of the trailer line being read
};

}  // namespace quib
