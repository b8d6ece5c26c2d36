// What a client connection carries from one request to the next, as the
// engines that write the answer see it: whether the client may keep the
// connection, whether the answer was framed so that its end can be found,
// whether it went out whole, and the request bytes read but not used yet.
// The session owns it; the engines reach it through client_connection()
// while they serve a request on the session's thread.
#pragma once

#include <memory>
#include <string>

#include "cache/parked_send.h"
#include "quib/request.h"
#include "util/record_check.h"

namespace quib {

struct ClientConnection : CheckedRecord<kClientConnMagic> {
    static constexpr const char *kRecordName = "ClientConnection";
    int so = -1;
    std::string input;          // read from the client, not consumed yet
    bool keep_alive = false;    // another request may follow this answer
    bool http11 = false;        // the client understands a chunked answer
    // Bytes to the client must go through an SSL object written on this
    // thread: no send of it may be parked, as the writer set writes the
    // socket itself.  (A TLS relay's plain end is a socket like any other
    // and may be parked: its relay thread carries the bytes on.)
    bool tls = false;
    // Per request:
    bool framed = false;        // the header block offered the connection for reuse
    bool complete = false;      // the whole answer went out
    long long body_left = 0;    // Content-Length body bytes not read yet
    bool body_chunked = false;  // a chunked body not read yet
    bool body_read = false;     // the session read the whole body into rq->data
    // The rest of a hit's body that the socket could not take at once: the
    // session hands it to the writer set instead of waiting on its thread.
    std::unique_ptr<engine::BodyRest> parked;

    void start_request() {
        framed = complete = body_chunked = body_read = false;
        body_left = 0;
    }
    // The connection may carry the next request.
    bool reusable() const { return keep_alive && framed && complete && body_left == 0 && !body_chunked; }
};

// The connection whose request this thread serves on socket so, or null
// (another thread, a plug-in's socket, a revalidation without a client).
ClientConnection *client_connection(int so);

// Makes a connection current on this thread while a request is served.
class ClientConnectionScope {
public:
    explicit ClientConnectionScope(ClientConnection &c);
    ~ClientConnectionScope();
    ClientConnectionScope(const ClientConnectionScope &) = delete;
    ClientConnectionScope &operator=(const ClientConnectionScope &) = delete;
private:
    ClientConnection *saved_;
};

// How the body of an answer ends for the client.
enum class AnswerEnd {
    Delimited,  // Content-Length, a chunked body passed on, or no body at all
    Unknown,    // only the close of the connection tells
};

// Adds the "Connection:" line (and "Transfer-Encoding: chunked" when the
// length is unknown, the client speaks HTTP/1.1 and the sender can chunk)
// to a header block that still lacks its final empty line.  Returns true
// when the body must be sent in chunks.
bool announce_connection(std::string &block, int client_so, AnswerEnd end, bool can_chunk);

// The answer on client_so went out whole: its connection may be reused.
void answer_complete(int client_so);

// Forwards the request body of rq from the client to server_so exactly,
// Content-Length bytes: the bytes the session already read come first.  false when it could not be passed
// on (the connection then ends).
bool forward_request_body(int client_so, int server_so, request *rq);

// Writes data as one chunk of a chunked body ("0" chunk when len is 0).
bool write_chunk(int so, const char *data, int len, int timeout);

}  // namespace quib
