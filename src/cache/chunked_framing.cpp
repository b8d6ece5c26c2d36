/*
 * Decodes a chunked body with a state machine kept in the object, so a piece may end anywhere,
 * even inside a size or between CR and LF, and the next feed() carries on there. A size line sets
 * how many data bytes are due, data is copied in runs, and a zero size leads on to the trailer
 * section. Fed whole, 5\r\nhello\r\n0\r\n\r\n is 15 bytes: hello is appended, consumed is 15 and
 * the status is Done.
 */
#include "cache/chunked_framing.h"

namespace quib {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A chunk of more than 2 GB is no body this proxy keeps, and a size line
// (size, blanks and extensions) longer than the senders read is refused.
constexpr uint64_t kMaxChunkSize = 0x7fffffff;
constexpr int kMaxSizeLine = 30;

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, size_t &consumed,
                                            std::string *out) {
    consumed = 0;
    size_t i = 0;
    // Stops with i on the offending byte, which is not counted as consumed. Data decoded before it
    // in this piece has already been appended to out.
    auto fail = [&] {
        consumed = i;
        status_ = Status::Invalid;
        return status_;
    };
    if (status_ != Status::NeedMore) return status_;
    while (i < in.size()) {
        const char c = in[i];
        const bool in_size_line =
            state_ == State::Size || state_ == State::SizeDone || state_ == State::Extension;
        if (in_size_line && c != '\r' && c != '\n' && ++line_length_ > kMaxSizeLine) return fail();
        switch (state_) {
        case State::Size:
            if (const int v = hex_value(c); v >= 0) {
                size_ = size_ * 16 + static_cast<unsigned>(v);
                // Tested after every digit, so the 64-bit size cannot overflow: 80000000 is
                // refused at its eighth digit, when 0x8000000 * 16 passes the limit.
                if (size_ > kMaxChunkSize) return fail();
                ++size_digits_;
                break;
            }
            // A line without a digit must not pass for size 0, which would end the body.
            if (size_digits_ == 0) return fail();
            state_ = State::SizeDone;
            continue;  // look at this byte again
        case State::SizeDone:
            if (c == ' ' || c == '\t') break;
            if (c == ';') {
                state_ = State::Extension;
                break;
            }
            if (c == '\r') {
                state_ = State::SizeLf;
                break;
            }
            if (c != '\n') return fail();
            end_size_line();
            break;
        case State::Extension:
            // Extensions are dropped; they may hold anything but controls.
            if (c == '\r') {
                state_ = State::SizeLf;
            } else if (c == '\n') {
                end_size_line();
            } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
                return fail();
            }
            break;
        case State::SizeLf:
            if (c != '\n') return fail();
            end_size_line();
            break;
        case State::Data: {
            // Takes the smaller of what this piece holds and what the chunk still lacks: with 10
            // bytes here and 4 due, 4 are taken and the fifth is read as framing.
            const size_t take = in.size() - i < left_ ? in.size() - i : static_cast<size_t>(left_);
            if (out) out->append(in.data() + i, take);
            left_ -= take;
            decoded_ += take;
            i += take;
            if (left_ == 0) state_ = State::DataCr;
            // i already stands past the data, so the increment at the end of the loop must be
            // skipped.
            continue;
        }
        case State::DataCr:
            if (c == '\r') {
                state_ = State::DataLf;
                break;
            }
            [[fallthrough]];  // a bare LF ends the chunk too
        case State::DataLf:
            if (c != '\n') return fail();
            // The next size line starts from zero; otherwise its digits would be added behind the
            // old ones.
            size_ = 0;
            size_digits_ = 0;
            line_length_ = 0;
            state_ = State::Size;
            break;
        // At the start of a line after the zero chunk: an empty line here ends the message.
        case State::TrailerStart:
            if (c == '\r') state_ = State::FinalLf;
            else if (c == '\n') {
                consumed = i + 1;
                status_ = Status::Done;
                return status_;
            } else if (c == ' ' || c == '\t' || c == '\0') return fail();  // no folded trailers
            else state_ = State::TrailerLine;
            break;
        case State::TrailerLine:
            if (c == '\r') state_ = State::TrailerLf;
            else if (c == '\n') state_ = State::TrailerStart;
            else if (c == '\0') return fail();
            break;
        case State::TrailerLf:
            if (c != '\n') return fail();
            state_ = State::TrailerStart;
            break;
        case State::FinalLf:
            if (c != '\n') return fail();
            consumed = i + 1;
            status_ = Status::Done;
            return status_;
        }
        ++i;
    }
    consumed = i;
    return status_;
}

}  // namespace quib
