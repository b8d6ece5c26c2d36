// Header lines of a client request: recording them and acting on the few the
// proxy itself interprets.
#pragma once

#include <string_view>

#include "quib/request.h"

namespace quib {

// Records one header line in rq->av_pairs; -1 when it is not a header line
// (no ":" or blank in it, or an empty value) or memory ran out.
int add_request_av_view(std::string_view line, request *rq);

// Sets the request's flags and fields from one header line; -1 for a value
// that makes the request unusable (a bad Content-Length).
int interpret_header(std::string_view line, request *rq);

// True when the line is the header `name` (letter case ignored).
bool is_header(std::string_view line, std::string_view name);

// Checks how the body of a complete header block is framed: 0, or the status
// of the refusal (400: more than one Host, Content-Length together with
// Transfer-Encoding, Transfer-Encoding in HTTP/1.0 or without a final
// "chunked"; 501: a coding under "chunked").  Sets RQ_HAS_CHUNKED_BODY.
int check_body_framing(request *rq);

// True for headers whose values are credentials and must never be logged.
bool is_credential_header(std::string_view line);

}  // namespace quib
