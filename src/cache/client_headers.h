// The header block a client is sent for an object: the stored response
// headers rewritten for this client.
#pragma once

#include <string>

#include "cache/serve_range.h"
#include "quib/cache.h"

namespace quib::engine {

// Header block written by a loader while the document arrives (fill_mem_obj
// and continue_load): status line in this proxy's HTTP/1.1, this proxy's
// Via entry after the server's; no Transfer-Encoding / Content-Length when chunks are decoded; no internal
// headers; no Proxy-Authenticate when `drop_proxy_auth`.  `who` prefixes
// the debug lines ("fill_mem_obj", "continue_load").
std::string loader_header_block(mem_obj *obj, int downgrade_flags, bool drop_proxy_auth,
                                const char *who);

struct stored_answer {
    int downgrade_flags = 0;
    int rflags = 0;
    const range_plan *range = nullptr;  // a partial answer, or none
    int age = 0;
    int body_length = -1;  // a ready body's length to tell when the stored headers do not, or -1
};

// Header block for an object served from memory: every stored end-to-end
// field (Set-Cookie too) but never Age (a fresh one is added), internal
// headers or the fields a qualified no-cache names; the Warnings of stale
// or heuristic answers; the Content-Length of a range or of a decoded body.
std::string stored_header_block(mem_obj *obj, const stored_answer &how);

}  // namespace quib::engine
