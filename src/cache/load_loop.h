// The loop that reads a document from the upstream socket into its memory
// object while relaying it to the requesting client.  fill_mem_obj runs it
// from the first response byte, continue_load after a revalidation has read
// the header block.
#pragma once

#include <ctime>
#include <string>

#include "cache/chunked_framing.h"
#include "cache/loads_ending.h"
#include "cache/send_cursor.h"
#include "quib/cache.h"
#include "quib/request.h"

namespace quib::engine {

enum class load_end {
    done,          // the document arrived (or the relay ended): finish normally
    finish,        // relayed only: finish without the size checks
    error,         // the load failed
    retry_direct,  // a parent or neighbour answered 403/504: ask the origin
    interim,       // a 1xx answer was passed on: the final one follows
};

// Forgets the answer read into obj so far (headers, body, counters): the
// object waits for an answer again.
void reset_answer(mem_obj *obj);

struct load_state {
    request *rq = nullptr;
    mem_obj *obj = nullptr;
    const char *who = "fill_mem_obj";   // prefix of the debug lines
    // The send to the requesting client: its socket (-1 once it is gone)
    // and how far it was served (client.sent).
    send_cursor client;
    int server_so = -1;
    int source = 0;
    bool headers_done = false;          // the object's header block is complete
    int received = 0;                   // bytes of the object stored so far
    int downgrade_flags = 0;
    time_t last_data = 0;
    bool stalled = true;
    unsigned round = 0;
    server_answer answer{};
    // The client could not move on from this many stored bytes (inside a
    // chunk-size line): it is not watched again until more arrive.
    int client_blocked_at = -1;
    // How the body ends: at its Content-Length, at the end of its chunked
    // framing (followed here byte by byte), or at the close.
    bool chunked = false;
    ChunkedDecoder chunks;
    bool empty_body = false;            // "Content-Length: 0"
    // The body ended before its framing said it would (or the framing was
    // broken): the document is not kept and the load is an error.
    bool truncated = false;
    // When the answer must have begun (now_ms() clock), while no header
    // block is complete; 0 when there is no such limit.
    long long answer_deadline_ms = 0;
    // The status of a load that failed before the client got any answer:
    // 502 (the upstream closed or broke off), 504 (no answer in time).
    int failure_status = 0;
    // The answer broke the syntax of HTTP (or its limits): the 502 says so.
    bool malformed = false;
    int interims = 0;                   // interim answers read before the final one
    int interim_sent = 0;               // bytes of them the client was sent
    std::string interim_rest;           // bytes that came after an interim answer
    bool after_interim = false;         // an interim answer came before this one
    // Lines of the fields private="..." keeps out of the stored copy: only
    // this client, whose answer it is, gets them.
    std::string withheld;
    bool chunk_to_client = false;       // a relayed body of unknown length goes out in chunks
    bool client_served = false;         // the relay gave the client the whole answer
    bool upstream_clean = true;         // no byte beyond the answer's end came
    bool upstream_done = false;         // the answer was read to its framed end
    bool server_ready = false;          // bytes are known to wait on server_so: read without a poll
    LoadEnding ending;                  // from the last byte to the object's completion
    // A chunked body that is kept: past load_window it goes on in storage
    // blocks, past maxresident it is relayed and not kept.  Read from the
    // settings at its first byte; window -1: never moved to storage.
    bool body_limits_known = false;
    long long grow_window = -1;
    long long max_body = 0;
};

// The server connection carried one whole answer, ended where its framing
// says, and the server did not ask to close it: it may carry another.
bool upstream_reusable(const load_state &ls);

// The same for an answer without a body (a 304) whose header block was
// read into obj: nothing past the header block may have come.
bool bodiless_answer_reusable(mem_obj *obj);

// continue_load's work: loads the rest of obj from server_so, whose header
// block was read already.  True when the server connection may be kept.
bool load_after_headers(request *rq, int client_so, int server_so, mem_obj *obj);

// The client was sent the whole answer, so its connection may carry more.
bool client_got_all(const load_state &ls);

// The body bytes that came with the header block, against the answer's
// framing: a chunked body is followed from its first byte, and whatever lies
// past the end of the body (by its length or by its last chunk) is dropped.
// Before the object's senders may read it.
void frame_first_bytes(load_state &ls);

// Runs the loop until the load ends.
load_end run_load_loop(load_state &ls);

// Writes the client's header block and sets the send position after it
// (Headers complete steps 5-8); false when the client went away.
bool start_client_body(load_state &ls, bool drop_proxy_auth);

// Sends what the client still lacks once the object is complete.
void flush_to_client(load_state &ls);

// Relays a body that is not kept: the bytes already received after the
// header block, then the rest up to the body's end.
void relay_rest(load_state &ls);

// Resident size and decoded length of a completed object.  With
// `size_limits`, an object outside minresident..maxresident is marked dead.
void complete_object(load_state &ls, bool size_limits);

}  // namespace quib::engine
