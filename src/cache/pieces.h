// Partial content kept (RFC 9111 sections 3.3 and 3.4): a 206 for one range
// with a strong validator is stored as a piece of its document.  A later
// range request inside a stored piece is answered from it; pieces with the
// same validator that touch are combined, and a set that covers the whole
// document becomes a full copy, stored like any other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quib/cache.h"
#include "quib/request.h"

namespace quib::engine {

// The core's own object bit: obj holds one byte range of its document, not
// the document.  Ordinary lookups pass such objects over; they are never
// written to a storage.
constexpr uint32_t OBJ_PARTIAL = 0x20000000u;

// Where a piece lies in its document: bytes first..last (inclusive) of
// `total`.
struct piece_span {
    long long first = 0;
    long long last = -1;
    long long total = 0;
};

// "bytes first-last/total" with every number given and first <= last < total.
bool parse_content_range(const char *value, piece_span &span);

// The strong validator of a stored answer: its ETag when it has a strong
// one, else a Last-Modified at least a second before its Date (RFC 9110
// section 8.8.2.2), prefixed so the two never compare equal; "" when it
// has none.
std::string strong_validator(mem_obj *obj);

// At the header block of a 206: whether it may be kept as a piece (one
// range, a complete length, a strong validator, its length declared, no
// Vary, nothing forbidding storage).  Sets OBJ_PARTIAL when it may.
bool keep_as_piece(mem_obj *obj);

// After a piece's load ended: it joins the URL's stored pieces.  Pieces of
// an older validator are retired; the piece is combined with those it
// touches, and becomes a full copy when they cover the document.
void file_piece(mem_obj *piece);

// The request's one range in a document of `total` bytes: false when it
// has none that can be served (a list, a start beyond the end).
bool requested_range(const request *rq, long long total, long long &first, long long &last);

// The If-Range condition, when the request has one, holds for obj (strong
// comparison: an entity tag, or the date of a strong Last-Modified).
bool if_range_holds(const request *rq, mem_obj *obj);

// A fresh stored piece that holds all of rq's range (and satisfies its
// If-Range), with a reference taken; nothing when there is none.
mem_obj *piece_for(request *rq);

// Where the range a client asked for lies in obj, a piece or a complete
// object: the answer's span, and the chain offset of its first byte.
// False when the answer is the whole document instead (no range, a list,
// an If-Range that fails).
bool range_in(request *rq, mem_obj *obj, piece_span &answer, long long &chain_offset);

// Marks every stored piece of u dead (a purge, an invalidation); how many
// there were.
int drop_pieces(const url *u);

// Shared by the pieces' sources.
// obj is a complete, live piece.
bool is_ready_piece(mem_obj *obj);
// The complete, live pieces of u in `row` (locked by the caller) but
// `except`, each with a reference taken.
std::vector<mem_obj *> pieces_in_row(url_row *row, const url *u, mem_obj *except);
// Gives back one reference to each.
void leave_all(const std::vector<mem_obj *> &objs);

}  // namespace quib::engine
