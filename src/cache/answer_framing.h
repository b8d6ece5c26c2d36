// How the end of an answer is told to the client, decided from the stored
// response and the client's version, and written into its header block.
#pragma once

#include <string>

#include "cache/client_conn.h"
#include "quib/cache.h"

namespace quib::engine {

// The answer's body ends by its Content-Length, its passed-on chunks, or
// has none; else only the server's close tells.
AnswerEnd answer_end(mem_obj *obj, request *rq, int downgrade_flags);

// HEAD, 1xx, 204 and 304 answers end with their header block.
bool answer_has_no_body(mem_obj *obj, request *rq);

// An interim (1xx) answer's header block as the client gets it: rebuilt
// from the parsed status line and fields, never the upstream's bytes.
std::string interim_block(mem_obj *obj);

// Whether the client may be sent interim answers: HTTP/1.1 and later only.
bool takes_interim(const request *rq);

// True when the object's headers carry a Content-Length line.
bool has_content_length(mem_obj *obj);

// Completes a header block (ending in its empty line) for the client on
// so: the HTTP/1.1 status line, the "Connection:" line and, for a length
// the client cannot be told and a sender that can chunk,
// "Transfer-Encoding: chunked".  Returns true when the body must go out in
// chunks.
bool frame_for_client(std::string &block, int so, AnswerEnd end, bool can_chunk);

}  // namespace quib::engine
