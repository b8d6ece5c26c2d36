// The syntax of an upstream answer's header block, read as strictly as a
// client's request (RFC 9112 sections 2-6): a status line of its own form,
// field lines "name: value" with a token name and no control bytes, an
// obs-fold joined into its line with one blank, a bare CR read as a blank,
// and one framing (one Content-Length, or "Transfer-Encoding: chunked").
// What a cache keeps and sends on is rebuilt from these fields, so none of
// them can frame a second answer downstream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quib/cache.h"

// check_server_headers' result for a block that breaks these rules.
#define ANSWER_MALFORMED 2

namespace quib::engine {

// The default limit of a header block, bytes (server_header_limit).
inline constexpr int kServerHeaderLimit = 65536;

// At most this many interim (1xx) answers come before the final one.
inline constexpr int kMaxInterimAnswers = 16;

// "HTTP/d.d ddd" with an optional reason of field-value bytes.
bool valid_status_line(std::string_view line);

enum class LineScan {
    NeedMore,   // the line (or the byte after it, which tells a fold) is not here yet
    Line,       // *line is the repaired field line
    Malformed,
};

// The field line that starts at `from` in `data` (the byte after the
// previous line's LF), with its folded continuations.  On Line, *end is
// the offset of the terminator ("\r\n" or "\n") of its last physical line.
LineScan scan_field_line(std::string_view data, size_t from, std::string *line, size_t *end);

// The end of the first line of data (the offset of its "\r\n" or "\n"),
// npos while it has none; the line is in *line.
size_t first_line(std::string_view data, std::string *line);

// One framing among the block's fields (obj->headers): Content-Length
// values all plain digits within int and equal (repeats of the same value
// are dropped from the list), at most one Transfer-Encoding and only
// "chunked"; beside chunks a length is dropped.  false when the block
// frames ambiguously.
bool settle_framing(mem_obj *obj);

}  // namespace quib::engine
