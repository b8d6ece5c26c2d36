// Passing an answer body that is not kept from the upstream socket to the
// client, and no further than the body's end, so that the client's
// connection can carry its next request.
#pragma once

#include "quib/request.h"
#include "cache/chunked_framing.h"

namespace quib::engine {

struct body_relay {
    long long left = -1;     // body bytes still to come; -1: until the server closes
    bool chunk = false;      // the client is sent the body in chunks (length unknown)
    // A chunked body passed on as it is: the decoder (already fed with the
    // bytes sent before) finds its end.
    ChunkedDecoder *chunks = nullptr;
};

// Copies the body; true when it arrived and went out whole.  Counts the
// bytes into rq and accounts and paces them as the other senders do.
bool relay_answer_body(int client_so, int server_so, request *rq, const body_relay &how);

}  // namespace quib::engine
