// Small helpers shared by the fuzzing harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quib_fuzz {

// Consumes the input from the front: control bytes first, the rest as text.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    // The rest of the input, as it is (NUL bytes included).
    std::string rest() {
        std::string s(reinterpret_cast<const char *>(data_), size_);
        data_ += size_;
        size_ = 0;
        return s;
    }
    // Text up to the next NUL byte (consumed) or the end.
    std::string text() {
        size_t n = 0;
        while (n < size_ && data_[n] != 0) ++n;
        std::string s(reinterpret_cast<const char *>(data_), n);
        size_t take = n < size_ ? n + 1 : n;
        data_ += take;
        size_ -= take;
        return s;
    }
    size_t left() const { return size_; }

private:
    const uint8_t *data_;
    size_t size_;
};

// Splits `length` bytes into pieces of 1..64 bytes chosen by `seed`
// (seed 0: everything at once), the way reads from a socket may arrive.
inline std::vector<size_t> pieces(uint32_t seed, size_t length) {
    std::vector<size_t> out;
    if (seed == 0) {
        out.push_back(length);
        return out;
    }
    size_t done = 0;
    while (done < length) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        size_t n = 1 + seed % 64;
        if (n > length - done) n = length - done;
        out.push_back(n);
        done += n;
    }
    return out;
}

}  // namespace quib_fuzz
