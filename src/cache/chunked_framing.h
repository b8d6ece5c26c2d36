// Where a chunked body ends (RFC 9112 7.1): a byte-driven decoder that is fed
// the body in pieces as they arrive, hands on the data bytes, reads and drops
// the trailer section, and says at which byte the message is over.  It is
// strict about the framing bytes themselves: a size must be hexadecimal
// digits, every line ends with CRLF (a bare LF is taken too), and the data of
// a chunk must be followed by its line end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quib {

class ChunkedDecoder {
public:
    enum class Status {
        NeedMore,  // every byte fed so far belongs to the body; it is not over
        Done,      // the body ended; bytes past `consumed` are not part of it
        Invalid,   // the framing is broken at byte `consumed`
    };

    // Feeds the next piece.  consumed tells how many bytes of `in` belong to
    // the body.  Data bytes are appended to *out when it is given.  Once Done
    // or Invalid, the status stays and nothing more is consumed.
    Status feed(std::string_view in, size_t &consumed, std::string *out = nullptr);

    Status status() const { return status_; }
    // Sum of the chunk sizes seen so far.
    uint64_t decoded() const { return decoded_; }

private:
    enum class State {
        Size, SizeDone, Extension, SizeLf, Data, DataCr, DataLf,
        TrailerStart, TrailerLine, TrailerLf, FinalLf,
    };
    void end_size_line() {
        left_ = size_;
        state_ = size_ ? State::Data : State::TrailerStart;
    }

    State state_ = State::Size;
    Status status_ = Status::NeedMore;
    int size_digits_ = 0;
    int line_length_ = 0;
    uint64_t size_ = 0;
    uint64_t left_ = 0;
    uint64_t decoded_ = 0;
};

}  // namespace quib
