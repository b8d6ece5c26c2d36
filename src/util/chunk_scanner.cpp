/*
 * Follows chunked framing with a state machine that steps through size lines and trailers byte by
 * byte but skips chunk data in bulk. The state lives in the object, so a body may be split between
 * feed() calls at any byte. A nonzero size leads through the data and its line end back to the
 * next size line, while a zero size leads to the trailer and then to Done. Done and Failed are
 * final: further calls consume nothing and return 0.
 */
#include "util/chunk_scanner.h"

namespace quib {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sizes above this cannot be real and would overflow the count.
constexpr int kMaxSizeDigits = 15;
// A trailer field longer than this is refused rather than waited for.
constexpr size_t kMaxTrailerLine = 8192;

}  // namespace

size_t ChunkScanner::feed(const char *data, size_t len) {
    size_t i = 0;
    while (i < len && state_ != State::Done && state_ != State::Failed) {
        const char c = data[i];
        switch (state_) {
        case State::Size:
            if (const int v = hex_value(c); v >= 0) {
                // Fifteen digits make at most 60 bits, so left_ cannot overflow. Leading zeros
                // count as digits too.
                if (++digits_ > kMaxSizeDigits) { state_ = State::Failed; return i; }
                // For "1a" this gives 1, then 1 * 16 + 10 = 26. It relies on left_ being 0 when a
                // size line starts, which the Data state ensures by counting down to 0.
                left_ = left_ * 16 + static_cast<uint64_t>(v);
            } else if (digits_ == 0) {
                state_ = State::Failed;
                return i;
            } else if (c == ';' || c == ' ' || c == '\t') {
                state_ = State::Extension;
            } else if (c == '\r') {
                state_ = State::SizeLf;
            } else if (c == '\n') {
                // A bare line feed is accepted as a line end, here and after extensions, data and
                // trailer lines.
                state_ = left_ ? State::Data : State::Trailer;
            } else {
                state_ = State::Failed;
                return i;
            }
            ++i;
            break;
        case State::Extension:
            if (c == '\r') state_ = State::SizeLf;
            else if (c == '\n') state_ = left_ ? State::Data : State::Trailer;
            ++i;
            break;
        case State::SizeLf:
            if (c != '\n') { state_ = State::Failed; return i; }
            state_ = left_ ? State::Data : State::Trailer;
            trailer_len_ = 0;
            ++i;
            break;
        case State::Data: {
            // The cast is reached only when left_ is no larger than the bytes at hand, so it
            // cannot truncate.
            const size_t n = len - i < left_ ? len - i : static_cast<size_t>(left_);
            left_ -= n;
            i += n;
            if (left_ == 0) state_ = State::DataCr;
            break;
        }
        case State::DataCr:
            if (c == '\r') state_ = State::DataLf;
            else if (c == '\n') { state_ = State::Size; digits_ = 0; }
            else { state_ = State::Failed; return i; }
            ++i;
            break;
        case State::DataLf:
            // A carriage return must be followed by a line feed. The offending byte is not counted
            // in the result.
            if (c != '\n') { state_ = State::Failed; return i; }
            state_ = State::Size;
            digits_ = 0;
            ++i;
            break;
        case State::Trailer:
            // At the start of a trailer line: an empty line ends the body.
            if (c == '\r') state_ = trailer_len_ == 0 ? State::LastLf : State::TrailerLf;
            else if (c == '\n') {
                // A line feed after a non-empty line only resets the length, and the next line is
                // read in the same state.
                if (trailer_len_ == 0) state_ = State::Done;
                trailer_len_ = 0;
            } else if (++trailer_len_ > kMaxTrailerLine) {
                state_ = State::Failed;
                return i;
            }
            ++i;
            break;
        case State::TrailerLf:
            if (c != '\n') { state_ = State::Failed; return i; }
            state_ = State::Trailer;
            trailer_len_ = 0;
            ++i;
            break;
        case State::LastLf:
            if (c != '\n') { state_ = State::Failed; return i; }
            state_ = State::Done;
            ++i;
            break;
        case State::Done:
        case State::Failed:
            break;
        }
    }
    return i;
}

}  // namespace quib
