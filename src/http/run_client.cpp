// The HTTP client session: one connection from the accept record to the
// close of its socket, one request per connection.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "http/access_checks.h"
#include "http/bad_request.h"
#include "http/client_address.h"
#include "http/refusal_page.h"
#include "http/request_body.h"
#include "http/request_reader.h"
#include "http/rq_hash.h"
#include "http/session_dispatch.h"
#include "log/access_log.h"
#include "quib/core.h"
#include "quib/log.h"
#include "util/inet_address.h"
#include "util/raii.h"
#include "log/stat_counters.h"

namespace {

void make_non_blocking(int so) {
    int fl = fcntl(so, F_GETFL, 0);
    if (fl < 0 || fcntl(so, F_SETFL, fl | O_NONBLOCK) < 0)
        my_xlog(LOG_SEVERE, "run_client(): fcntl(): %m\n");
}

void count_request() {
    quib::stat_add(quib_stat.requests);
    quib::stat_add(quib_stat.requests_min);
}

// Everything the finish step undoes, in reverse order of its setup.
struct Session {
    quib::Fd so;
    request  rq{};

    explicit Session(const accept_record &rec) : so(rec.client_so) {
        increment_clients();
        rq.client_sa = rec.client_sa;
        rq.client_sa6 = rec.client_sa6;
        rq.listen_so = rec.listen_so;
        rq.client_so = rec.client_so;
        // The dual-stack listener gives IPv4 clients mapped addresses.
        sockaddr_storage mine{};
        socklen_t len = sizeof mine;
        sockaddr_in6 mine6;
        if (getsockname(rq.client_so, reinterpret_cast<sockaddr *>(&mine), &len) != 0) mine.ss_family = AF_UNSPEC;
        quib::split_address(mine, rq.my_sa, mine6);
        rq.request_time = server_time(nullptr);
    }
    ~Session() {
        free_request(&rq);  // also gives back the address's connection
        so.reset();
        decrement_clients();
        count_request();
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
};

// The answer to a request that could not be read.  A refused request
// carries the status of its refusal (400, 501, 505) in rq->code.
void answer_read_failure(int so, request *rq, quib::ReadResult r) {
    switch (r) {
    case quib::ReadResult::BadRequest: {
        if (rq->flags & RQ_REFUSAL_SENT) break;  // the parser answered already
        const int status = rq->code >= 400 ? rq->code : 400;
        const char *reason = status == 505   ? "HTTP version not supported.\n"
                             : status == 501 ? "Transfer coding not supported.\n"
                                             : "Bad request format.\n";
        say_error_page(so, reason, "", ERR_BAD_REQUEST, status, rq);
        break;
    }
    case quib::ReadResult::TooLarge:
        say_bad_request(so, "Request header too large.\n", "", ERR_BAD_REQUEST, rq);
        break;
    default:
        break;  // closed, too slow, failed, no memory: nothing to say
    }
}

// A chunked request body is read whole (within its limit) before the
// request goes on, and then goes upstream with its length.  false when the
// session must end (the client was answered if it is worth answering).
bool read_chunked_body(int so, request *rq) {
    if (!(rq->flags & RQ_HAS_CHUNKED_BODY)) return true;
    switch (quib::read_request_body(so, rq, rq->request_time)) {
    case quib::BodyResult::Done:
        return true;
    case quib::BodyResult::Invalid:
        say_bad_request(so, "Bad request format.\n", "", ERR_BAD_REQUEST, rq);
        return false;
    case quib::BodyResult::TooLarge:
        say_error_page(so, "Request body too large.\n", "", ERR_BAD_REQUEST, 413, rq);
        quib::drain_before_close(so);
        return false;
    default:
        return false;
    }
}

void serve(Session &s) {
    const int so = s.so.get();
    request *rq = &s.rq;
    make_non_blocking(so);
    int one = 1;
    setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    quib::ActiveRequest active(rq);
    attach_ip(rq);

    quib::RequestBuffer buf;
    if (!buf.allocate()) {
        my_xlog(LOG_SEVERE, "run_client(): No mem for header!\n");
        return;
    }
    if (quib::early_connection_limit(so, rq)) return;

    const quib::ReadResult r = quib::read_request(so, rq, buf, rq->request_time);
    if (r != quib::ReadResult::Done) {
        answer_read_failure(so, rq, r);
        return;
    }
    if (rq->headers_off <= 0) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG,
                "run_client(): Something wrong with headers_off: %d\n", rq->headers_off);
        return;
    }
    if (!read_chunked_body(so, rq)) return;
    quib::resolve_destination(rq);

    const quib::CheckOutcome checks = quib::run_access_checks(so, rq);
    if (checks.result == quib::CheckResult::Finish) return;
    if (checks.result == quib::CheckResult::Denied) {
        rq->code = 555;
        log_access(0, rq, nullptr);
        return;
    }
    quib::dispatch_request(so, rq, checks);
}

}  // namespace

extern "C" void run_client(accept_record *rec) {
    if (!rec) return;
    const accept_record copy = *rec;
    xfree(rec);
    try {
        Session s(copy);
        serve(s);
    } catch (...) {
        my_xlog(LOG_SEVERE, "run_client(): Unexpected failure.\n");
    }
}
