// The first steps of a request: its head read from the connection, its
// access checks, and the log line of a refusal.
#include <strings.h>

#include <string>
#include <string_view>

#include "cache/client_conn.h"
#include "http/access_checks.h"
#include "http/bad_request.h"
#include "http/refusal_page.h"
#include "http/request_body.h"
#include "http/request_reader.h"
#include "http/request_steps.h"
#include "log/access_log.h"
#include "quib/log.h"
#include "util/text.h"

namespace quib {

namespace {

// The request's header of that name (with its colon), or null.
av *request_header(request *rq, const char *name) {
    for (av *a = rq->av_pairs; a; a = a->next)
        if (a->attr && strcasecmp(a->attr, name) == 0) return a;
    return nullptr;
}

bool value_has(const av *a, std::string_view token) {
    if (!a || !a->val) return false;
    return contains_nocase(a->val, token);
}

void drop_header(request *rq, av *victim) {
    for (av **link = &rq->av_pairs; *link; link = &(*link)->next) {
        if (*link != victim) continue;
        *link = victim->next;
        victim->next = nullptr;
        free_av_list(victim);
        return;
    }
}

// The answer to a request that could not be read.  A refused request
// carries the status of its refusal (400, 501, 505) in rq->code.
void answer_read_failure(int so, request *rq, ReadResult r) {
    switch (r) {
    case ReadResult::BadRequest: {
        if (rq->flags & RQ_REFUSAL_SENT) break;  // the parser answered already
        const int status = rq->code >= 400 ? rq->code : 400;
        const char *reason = status == 505   ? "HTTP version not supported.\n"
                             : status == 501 ? "Transfer coding not supported.\n"
                                             : "Bad request format.\n";
        say_error_page(so, reason, "", ERR_BAD_REQUEST, status, rq);
        break;
    }
    case ReadResult::TooLarge:
        say_bad_request(so, "Request header too large.\n", "", ERR_BAD_REQUEST, rq);
        break;
    default:
        break;  // closed, too slow, failed, no memory: nothing to say
    }
}

// What the client asked of the connection, within the configured limits.
void note_keep_alive(RequestState &s) {
    request *rq = s.rq;
    const bool http11 = rq->http_major > 1 || (rq->http_major == 1 && rq->http_minor >= 1);
    // An HTTP/1.0 client asks for it, in either field: a proxy's clients
    // (curl --http1.0 among them) often say Proxy-Connection.
    const bool wants = http11 ? !(rq->flags & RQ_HAS_CLOSE_CONNECTION)
                              : value_has(request_header(rq, "Connection:"), "keep-alive") ||
                                    value_has(request_header(rq, "Proxy-Connection:"), "keep-alive");
    const bool room = s.limits.max_requests == 0 || s.served + 1 < s.limits.max_requests;
    s.conn.http11 = http11;
    s.conn.keep_alive = wants && room && s.limits.idle_ms > 0 && rq->meth != METH_CONNECT;
}

// The body that follows the header block, so the next request is found
// where it ends.  The parser put every byte after the block into rq->data:
// only the body's own bytes stay there.
void note_body(ClientConnection &conn, request *rq) {
    if (rq->flags & RQ_HAS_CHUNKED_BODY) {
        conn.body_chunked = true;
        return;
    }
    if (rq->content_length <= 0) return;
    conn.body_left = rq->content_length;
    long long room = rq->content_length;
    for (buff *b = rq->data; b; b = b->next) {
        if (b->used > room) b->used = static_cast<int>(room);
        room -= b->used;
    }
}

// Expect: 100-continue is answered here once the request passed its
// checks (RFC 9110 section 10.1.1), or before a chunked body is read, and
// is not passed on: the client does not wait for an interim answer that
// the upstream side would not relay.
void answer_expectation(ClientConnection &conn, request *rq) {
    av *expect = request_header(rq, "Expect:");
    if (!expect) return;
    const bool body_to_come = conn.body_chunked || conn.body_left > static_cast<long long>(conn.input.size());
    if (conn.http11 && value_has(expect, "100-continue") && body_to_come)
        writet(conn.so, "HTTP/1.1 100 Continue\r\n\r\n", 25, 300);
    drop_header(rq, expect);
}

// A chunked request body is read whole (within its limit) before the
// request goes on, and then goes upstream with its length; the bytes after
// it are the next request's.  false when the session must end (the client
// was answered if it is worth answering).
bool read_chunked_body(RequestState &s) {
    request *rq = s.rq;
    if (!(rq->flags & RQ_HAS_CHUNKED_BODY)) return true;
    answer_expectation(s.conn, rq);
    std::string rest;
    switch (read_request_body(s.so, rq, rq->request_time, BodyLimits{}, &rest)) {
    case BodyResult::Done:
        s.conn.input = std::move(rest);
        s.conn.body_chunked = false;
        s.conn.body_read = true;
        return true;
    case BodyResult::Invalid:
        say_bad_request(s.so, "Bad request format.\n", "", ERR_BAD_REQUEST, rq);
        return false;
    case BodyResult::TooLarge:
        say_error_page(s.so, "Request body too large.\n", "", ERR_BAD_REQUEST, 413, rq);
        drain_before_close(s.so);
        return false;
    default:
        return false;
    }
}

RequestStep close_connection(RequestState &s) {
    s.next = ConnectionNext::Close;
    return RequestStep::Done;
}

}  // namespace

// Takes the head from what the connection has and what it sends now; a
// head not complete yet waits with the connection in the idle set.
RequestStep step_read(RequestState &s) {
    request *rq = s.rq;
    if (!s.buf.allocate() || !s.buf.append(s.conn.input.data(), static_cast<int>(s.conn.input.size()))) {
        my_xlog(LOG_SEVERE, "run_client(): No mem for header!\n");
        return close_connection(s);
    }
    s.conn.input.clear();
    if (early_connection_limit(s.so, rq)) return close_connection(s);

    int header_end = 0;
    ReadLimits read_limits;
    read_limits.no_wait = true;
    const ReadResult r = read_request(s.so, rq, s.buf, rq->request_time, read_limits, &header_end);
    if (r == ReadResult::Incomplete) {
        // Not a request yet: its bytes wait with the connection.
        s.conn.input.assign(s.buf.data(), static_cast<size_t>(s.buf.used()));
        s.counted = false;
        s.next = ConnectionNext::Wait;
        return RequestStep::Done;
    }
    if (r != ReadResult::Done) {
        // A kept connection that ends without a further request is no request.
        if (r == ReadResult::Closed && s.served > 0 && s.buf.used() == 0) s.counted = false;
        answer_read_failure(s.so, rq, r);
        return close_connection(s);
    }
    s.head_read = true;
    if (rq->headers_off <= 0) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG,
                "run_client(): Something wrong with headers_off: %d\n", rq->headers_off);
        return close_connection(s);
    }
    s.conn.input.assign(s.buf.data() + header_end, static_cast<size_t>(s.buf.used() - header_end));
    note_keep_alive(s);
    note_body(s.conn, rq);
    if (!read_chunked_body(s)) return close_connection(s);
    resolve_destination(rq);
    return RequestStep::Check;
}

RequestStep step_check(RequestState &s) {
    s.checks = run_access_checks(s.so, s.rq);
    switch (s.checks.result) {
    case CheckResult::Finish: return close_connection(s);
    case CheckResult::Denied: return RequestStep::Denied;
    case CheckResult::Pass: break;
    }
    answer_expectation(s.conn, s.rq);
    return RequestStep::Route;
}

RequestStep step_denied(RequestState &s) {
    s.rq->code = 555;
    log_access(0, s.rq, nullptr);
    return close_connection(s);
}

}  // namespace quib
