// A client request's road as a table of steps.  Each step is one function
// that does its part of the request and returns the step that comes next;
// run_request_steps() loops over the request's current step until Done.
//
//   Read -> Check -+-> Denied ---------------------------------------+
//                  +-> Route -+-> Intercept -> Tunnel                  |
//                             +-> Purge | PurgeSite | Pass             |
//                             +-> HitOnly -> Hit                       |
//                             +-> LookUp -+-> Hit -> Revalidate        |
//                                         +-> Piece -> Hit             |
//                                         +-> Miss -> FtpMiss          |
//   every serving step ends in Deliver -> Done <-----------------------+
//
// The access-log line is written by the step that answered (the engines
// write it for what they serve, Denied for a refusal).
#pragma once

#include <cstdint>

#include "http/access_checks.h"
#include "http/request_reader.h"
#include "quib/cache.h"
#include "quib/request.h"

namespace quib {

struct ClientConnection;

enum class RequestStep : uint8_t {
    Read,        // the head (and a chunked body) from the connection
    Check,       // group, access lists, redirector and authentication modules
    Denied,      // a refusal's access-log line
    Route,       // the request's method and URL pick its road
    Intercept,   // CONNECT under the TLS rules: intercepted or tunnelled
    Tunnel,      // CONNECT: the byte tunnel
    Purge,       // PURGE of one URL
    PurgeSite,   // PURGE_SITE(_R): the redirector modules' control requests
    Pass,        // forwarded without keeping a copy
    HitOnly,     // only-if-cached: a copy that needs no origin, or 504
    LookUp,      // the URL table: an object found, joined or created
    Piece,       // a range inside a stored piece of the document
    Hit,         // a found copy served as it is, unless it must be revalidated
    Revalidate,  // the copy asked of its origin, or the asking client waited for
    Miss,        // a new object: fetched over HTTP, or refused
    FtpMiss,     // a new object fetched through the FTP gateway
    Deliver,     // the answer is out: the objects go back, the connection's next
    Done,
};

// The step's name, as the step trace of the debug log shows it.
const char *request_step_name(RequestStep step);

// What the connection does once the request's steps are done.
enum class ConnectionNext {
    Next,    // served; it may carry the next request
    Close,   // done with it
    Wait,    // its head is not complete: the rest is awaited in the idle set
    Parked,  // the rest of its answer goes out from the writer set
};

struct KeepAliveSettings {
    long idle_ms;
    int max_requests;  // 0: no limit
};

// One reference on a memory object, given back when it goes.
struct ObjHold {
    mem_obj *obj = nullptr;
    ObjHold() = default;
    explicit ObjHold(mem_obj *o) : obj(o) {}
    ~ObjHold() { reset(); }
    ObjHold(const ObjHold &) = delete;
    ObjHold &operator=(const ObjHold &) = delete;
    void reset();
};

// Everything one request's steps share, on the serving thread's stack.
// Who may touch what:
// - conn: the connection's state.  Read takes the head from conn.input
//   and leaves what follows it there; Read and Check note keep-alive,
//   body and expectation; the engines mark framed, complete and parked.
// - buf: Read's; the bytes of the head, alive as long as the request.
// - rq: filled by Read, judged and amended by Check (group settings,
//   refresh pattern, rewritten URL), counted and labelled by every step
//   that answers.
// - checks: set by Check, read by Route and the cache steps.
// - proto: set by Route.
// - object, piece: the reference LookUp or HitOnly took (a new object is
//   the one Miss fills) and the one Piece took on a stored piece; Deliver
//   gives them back, the piece first.
// - found, rflags: the object Hit serves (object's or piece's) and the
//   revalidation flags LookUp, Piece and HitOnly set for Hit and
//   Revalidate; start_ms is Hit's, for the access-log line's elapsed time.
// - served, counted, head_read, next: the connection's bookkeeping,
//   applied by the session after Done.
struct RequestState {
    RequestState(ClientConnection &c, request &r, int served_before, const KeepAliveSettings &l)
        : conn(c), rq(&r), so(r.client_so), limits(l), served(served_before) {}
    RequestState(const RequestState &) = delete;
    RequestState &operator=(const RequestState &) = delete;

    ClientConnection &conn;
    request *rq;
    const int so;
    const KeepAliveSettings limits;

    RequestBuffer buf;
    CheckOutcome checks;
    int proto = 0;
    ObjHold object;  // what LookUp or HitOnly found or created
    ObjHold piece;   // a stored piece that answers the range
    mem_obj *found = nullptr;  // the object Hit and Revalidate serve
    int rflags = 0;
    long long start_ms = 0;

    int served;  // requests served on the connection, this one included once delivered
    bool counted = true;     // the request counts in the statistics
    bool head_read = false;  // the head is complete: its deadline is over
    ConnectionNext next = ConnectionNext::Close;

    RequestStep step = RequestStep::Read;
};

// Runs the request's steps from s.step until Done.
void run_request_steps(RequestState &s);

// The steps, one function each; the table of request_steps.cpp calls them.
RequestStep step_read(RequestState &s);
RequestStep step_check(RequestState &s);
RequestStep step_denied(RequestState &s);
RequestStep step_route(RequestState &s);
RequestStep step_intercept(RequestState &s);
RequestStep step_tunnel(RequestState &s);
RequestStep step_purge(RequestState &s);
RequestStep step_purge_site(RequestState &s);
RequestStep step_pass(RequestState &s);
RequestStep step_hit_only(RequestState &s);
RequestStep step_look_up(RequestState &s);
RequestStep step_piece(RequestState &s);
RequestStep step_hit(RequestState &s);
RequestStep step_revalidate(RequestState &s);
RequestStep step_miss(RequestState &s);
RequestStep step_ftp_miss(RequestState &s);
RequestStep step_deliver(RequestState &s);

}  // namespace quib
