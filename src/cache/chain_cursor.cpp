/*
 * Reads the framing of a chunked body straight from a buffer chain. read_chunk_size_line moves the
 * cursor past one size line, and chunked_body_length alternates it with stepping over the data,
 * adding up sizes until a size of 0.
 */
#include "cache/chain_cursor.h"
#include "util/text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace quib::engine {

namespace {

// Hexadecimal size at the start of the line; chunk extensions after it
// (";name=value") are ignored.
long parse_hex_size(const char *line) {
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would reject a good
    // size.
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(line, &end, 16);
    if (end == line || errno == ERANGE || v < 0 || v > INT_MAX) return kChunkBadLine;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' && *end != ';') return kChunkBadLine;
    return v;
}

}  // namespace

long read_chunk_size_line(chain_cursor &c, char (&line)[kMaxChunkLine + 1]) {
    // This also swallows the CRLF that closes the previous chunk's data, which is why
    // chunked_body_length does not step over it.
    for (int ch = c.peek(); ch >= 0 && is_line_space(static_cast<char>(ch)); ch = c.peek()) c.advance(1);
    int len = 0;
    for (;;) {
        const int ch = c.peek();
        if (ch < 0) return kChunkNeedMore;
        c.advance(1);
        if (ch == '\n') break;
        if (len >= kMaxChunkLine) return kChunkBadLine;
        line[len++] = static_cast<char>(ch);
    }
    if (len > 0 && line[len - 1] == '\r') --len;
    line[len] = '\0';
    return parse_hex_size(line);
}

long long chunked_body_length(buff *b) {
    chain_cursor c(b, 0, INT_MAX);
    long long total = 0;
    char line[kMaxChunkLine + 1];
    for (;;) {
        const long size = read_chunk_size_line(c, line);
        if (size < 0) return -1;
        if (size == 0) return total;
        total += size;
        long left = size;
        // A chunk may span several buffers, so it is consumed piece by piece; running out of data
        // before left reaches 0 means a truncated body.
        while (left > 0) {
            const int n = c.contiguous();
            if (n <= 0) return -1;
            const int take = n < left ? n : static_cast<int>(left);
            c.advance(take);
            left -= take;
        }
    }
}

}  // namespace quib::engine
