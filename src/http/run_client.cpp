// The HTTP client session: one connection from the accept record to the
// close of its socket.  Requests on the connection are served one after the
// other; between them a connection with nothing to read waits in the set of
// idle connections instead of holding its thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>

#include "acl/decisions.h"
#include "cache/client_conn.h"
#include "config/settings.h"
#include "dns/resolver.h"
#include "http/access_checks.h"
#include "http/bad_request.h"
#include "http/client_address.h"
#include "http/client_session.h"
#include "http/idle_waiter.h"
#include "http/refusal_page.h"
#include "http/request_body.h"
#include "http/request_reader.h"
#include "http/rq_hash.h"
#include "http/send_writer.h"
#include "http/session_dispatch.h"
#include "log/access_log.h"
#include "log/client_address.h"
#include "log/stat_counters.h"
#include "quib/core.h"
#include "quib/log.h"
#include "util/inet_address.h"
#include "util/monotonic.h"
#include "util/non_blocking.h"
#include "util/raii.h"
#include "util/client_text.h"
#include "util/text.h"
#include "util/abi_records.h"
#include "config/current.h"

namespace {

// A session thread that finished a request waits this long for any kept
// connection to become ready before it goes back to the pool: under load
// one is ready at once, and the client's bytes wake no thread.
constexpr int kLingerMs = 2;
constexpr int kReadLog = LOG_DBG | LOG_FTP | LOG_HTTP;

long long request_timeout_ms() { return static_cast<long long>(quib::cfg().request_timeout) * 1000; }

void count_request() {
    quib::stat_add(quib_stat.requests);
    quib::stat_add(quib_stat.requests_min);
}

struct KeepAliveSettings {
    long idle_ms;
    int max_requests;  // 0: no limit
};

KeepAliveSettings keep_alive_settings() {
    return {static_cast<long>(quib::cfg().keep_alive_timeout) * 1000, quib::cfg().keep_alive_requests};
}

// The request's header of that name (with its colon), or null.
av *request_header(request *rq, const char *name) {
    for (av *a = rq->av_pairs; a; a = a->next)
        if (a->attr && strcasecmp(a->attr, name) == 0) return a;
    return nullptr;
}

bool value_has(const av *a, std::string_view token) {
    if (!a || !a->val) return false;
    return quib::contains_nocase(a->val, token);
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

void release_request(request &rq) {
    rq.ip_entry = nullptr;  // the connection's: it gives it back when it closes
    free_request(&rq);
}

struct RequestFree {
    void operator()(request *rq) const {
        QUIB_CHECK_RECORD(rq);
        release_request(*rq);
        quib::mark_record_dead(rq);
        delete rq;
    }
};
using OwnedRequest = std::unique_ptr<request, RequestFree>;

// One connection, alive from the accept to the close of its socket, across
// its requests and its idle waits.
class Connection final : public quib::IdleConnection {
public:
    explicit Connection(const accept_record &rec)
        : so_(rec.client_so), client_sa_(rec.client_sa), client_sa6_(rec.client_sa6),
          listen_so_(rec.listen_so) {
        increment_clients();
        // The dual-stack listener gives IPv4 clients mapped addresses.
        sockaddr_storage mine{};
        socklen_t len = sizeof mine;
        sockaddr_in6 mine6;
        if (getsockname(so_.get(), reinterpret_cast<sockaddr *>(&mine), &len) != 0) mine.ss_family = AF_UNSPEC;
        quib::split_address(mine, my_sa_, mine6);
        state.so = so_.get();
        // The address's connection count holds for the connection's life,
        // idle or not: per_ip_conn limits what an address holds open.
        request counted{};
        counted.client_sa = client_sa_;
        counted.client_sa6 = client_sa6_;
        attach_ip(&counted);
        ip_entry_ = counted.ip_entry;
        head_deadline_ms = quib::now_ms() + request_timeout_ms();
    }
    ~Connection() override {
        quib::leave_idle_set(this);  // before the close: the number may be reused at once
        so_.reset();
        if (ip_entry_) {
            request counted{};
            counted.ip_entry = ip_entry_;
            release_ip(&counted);
        }
        decrement_clients();
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int socket() const override { return so_.get(); }
    void resume() override;
    void expire() override {
        // A head begun (or a new connection's first one) that did not end in time.
        if (head_deadline_ms != 0) my_xlog(kReadLog, "run_client(): Client send too slow.\n");
        delete this;
    }
    void shed() override { delete this; }

    void fill(request &rq) const {
        rq.client_sa = client_sa_;
        rq.client_sa6 = client_sa6_;
        rq.listen_so = listen_so_;
        rq.client_so = so_.get();
        rq.my_sa = my_sa_;
        rq.request_time = server_time(nullptr);
        rq.ip_entry = ip_entry_;  // the connection's count, not one more
    }

    quib::ClientConnection state;
    int served = 0;
    // Monotonic ms by which the head being read must be complete; 0 while
    // the connection waits for a next request (keep_alive_timeout then).
    long long head_deadline_ms = 0;
    long long queued_ms = 0;  // when it was last handed to the pool
    OwnedRequest parked_request;  // the request whose answer is parked

private:
    quib::Fd so_;
    sockaddr_in client_sa_;
    sockaddr_in6 client_sa6_;
    int listen_so_;
    sockaddr_in my_sa_{};
    ip_hash_entry *ip_entry_ = nullptr;
};

void serve_connection(std::unique_ptr<Connection> c);

// The record a resumed connection travels in to a session thread.
struct ResumeRecord {
    accept_record rec;  // first: the pool hands the record's address to the handler
    Connection *conn;
};

// Every worker was busy for longer than a request may take to arrive: the
// client is told so rather than kept waiting in silence.
bool waited_too_long(Connection &c) {
    const long long waited = quib::now_ms() - c.queued_ms;
    if (c.queued_ms == 0 || waited <= request_timeout_ms()) return false;
    my_xlog(LOG_SEVERE, "run_client(): Waited %lld ms for a worker, answering 503.\n", waited);
    // The request that came is read and dropped: a socket closed with
    // bytes unread is reset, and the reset may overtake the page.
    char sink[16384];
    for (int rounds = 0; rounds < 8 && recv(c.socket(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++rounds) {
    }
    say_error_page(c.socket(), "Server is too busy, try again later.\n", "", ERR_INTERNAL, 503, nullptr);
    return true;
}

void resume_session(accept_record *rec) {
    QUIB_CHECK_RECORD(rec);
    auto *r = reinterpret_cast<ResumeRecord *>(rec);
    // The connection the waiter or a writer resumed on another thread.
    QUIB_CHECK_RECORD(r->conn);
    std::unique_ptr<Connection> c(r->conn);
    quib::mark_record_dead(rec);
    xfree(r);
    try {
        if (waited_too_long(*c)) return;
        serve_connection(std::move(c));
    } catch (...) {
        my_xlog(LOG_SEVERE, "run_client(): Unexpected failure.\n");
    }
}

void Connection::resume() {
    auto *r = static_cast<ResumeRecord *>(xmalloc(sizeof(ResumeRecord), "run_client(): resume"));
    if (!r) {
        delete this;
        return;
    }
    r->rec = accept_record{so_.get(), resume_session, ACCEPT_KIND_HTTP, listen_so_, client_sa_, client_sa6_, 0};
    quib::mark_record_live(&r->rec);
    r->conn = this;
    queued_ms = quib::now_ms();
    if (!quib::queue_session(&r->rec)) {
        xfree(r);
        delete this;
    }
}

// One request's record, released when its serving ends.
struct RequestScope {
    request rq{};
    bool counted = true;
    bool moved = false;  // its fields went with a parked send
    explicit RequestScope(const Connection &c) {
        quib::mark_record_live(&rq);
        c.fill(rq);
    }
    ~RequestScope() {
        QUIB_CHECK_RECORD(&rq);
        if (!moved) release_request(rq);
        if (counted) count_request();
        quib::mark_record_dead(&rq);
    }
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;

    // The request's fields, now the caller's; the record itself stays in
    // the table of active requests until the scope goes.
    OwnedRequest take() {
        QUIB_CHECK_RECORD(&rq);
        OwnedRequest owned(new request(rq));
        owned->hash_next = owned->hash_prev = nullptr;
        moved = true;
        return owned;
    }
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

// What the client asked of the connection, within the configured limits.
void note_keep_alive(Connection &c, request *rq, const KeepAliveSettings &limits) {
    const bool http11 = rq->http_major > 1 || (rq->http_major == 1 && rq->http_minor >= 1);
    // An HTTP/1.0 client asks for it, in either field: a proxy's clients
    // (curl --http1.0 among them) often say Proxy-Connection.
    const bool wants = http11 ? !(rq->flags & RQ_HAS_CLOSE_CONNECTION)
                              : value_has(request_header(rq, "Connection:"), "keep-alive") ||
                                    value_has(request_header(rq, "Proxy-Connection:"), "keep-alive");
    const bool room = limits.max_requests == 0 || c.served + 1 < limits.max_requests;
    c.state.http11 = http11;
    c.state.keep_alive = wants && room && limits.idle_ms > 0 && rq->meth != METH_CONNECT;
}

// The body that follows the header block, so the next request is found
// where it ends.  The parser put every byte after the block into rq->data:
// only the body's own bytes stay there.
void note_body(Connection &c, request *rq) {
    if (rq->flags & RQ_HAS_CHUNKED_BODY) {
        c.state.body_chunked = true;
        return;
    }
    if (rq->content_length <= 0) return;
    c.state.body_left = rq->content_length;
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
void answer_expectation(Connection &c, request *rq) {
    av *expect = request_header(rq, "Expect:");
    if (!expect) return;
    const bool body_to_come = c.state.body_chunked ||
                              c.state.body_left > static_cast<long long>(c.state.input.size());
    if (c.state.http11 && value_has(expect, "100-continue") && body_to_come)
        writet(c.state.so, "HTTP/1.1 100 Continue\r\n\r\n", 25, 300);
    drop_header(rq, expect);
}

// A chunked request body is read whole (within its limit) before the
// request goes on, and then goes upstream with its length; the bytes after
// it are the next request's.  false when the session must end (the client
// was answered if it is worth answering).
bool read_chunked_body(Connection &c, request *rq) {
    if (!(rq->flags & RQ_HAS_CHUNKED_BODY)) return true;
    const int so = c.socket();
    answer_expectation(c, rq);
    std::string rest;
    switch (quib::read_request_body(so, rq, rq->request_time, quib::BodyLimits{}, &rest)) {
    case quib::BodyResult::Done:
        c.state.input = std::move(rest);
        c.state.body_chunked = false;
        c.state.body_read = true;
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

// What became of the connection after serve_one.
enum class Step {
    Next,   // served; it may carry the next request
    Close,  // done with it
    Wait,   // its head is not complete: the rest is awaited in the idle set
    Parked, // the rest of its answer goes out from the writer set
};

// Serves one request, or takes what has come of its head so far.
Step serve_one(Connection &c, const KeepAliveSettings &limits) {
    const int so = c.socket();
    // The whole request is served by the configuration in force now.
    quib::ConfigPin configuration;
    RequestScope scope(c);
    request *rq = &scope.rq;
    quib::ActiveRequest active(rq);
    quib::ClientConnectionScope current(c.state);
    quib::dns::LookupScope lookups;  // one dns_timeout for all of the request's lookups
    c.state.start_request();

    quib::RequestBuffer buf;
    if (!buf.allocate() || !buf.append(c.state.input.data(), static_cast<int>(c.state.input.size()))) {
        my_xlog(LOG_SEVERE, "run_client(): No mem for header!\n");
        return Step::Close;
    }
    c.state.input.clear();
    if (quib::early_connection_limit(so, rq)) return Step::Close;

    int header_end = 0;
    quib::ReadLimits read_limits;
    read_limits.no_wait = true;
    const quib::ReadResult r = quib::read_request(so, rq, buf, rq->request_time, read_limits, &header_end);
    if (r == quib::ReadResult::Incomplete) {
        // Not a request yet: its bytes wait with the connection.
        c.state.input.assign(buf.data(), static_cast<size_t>(buf.used()));
        scope.counted = false;
        return Step::Wait;
    }
    if (r != quib::ReadResult::Done) {
        // A kept connection that ends without a further request is no request.
        if (r == quib::ReadResult::Closed && c.served > 0 && buf.used() == 0) scope.counted = false;
        answer_read_failure(so, rq, r);
        return Step::Close;
    }
    c.head_deadline_ms = 0;
    if (rq->headers_off <= 0) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG,
                "run_client(): Something wrong with headers_off: %d\n", rq->headers_off);
        return Step::Close;
    }
    c.state.input.assign(buf.data() + header_end, static_cast<size_t>(buf.used() - header_end));
    note_keep_alive(c, rq, limits);
    note_body(c, rq);
    if (!read_chunked_body(c, rq)) return Step::Close;
    quib::resolve_destination(rq);

    const quib::CheckOutcome checks = quib::run_access_checks(so, rq);
    if (checks.result == quib::CheckResult::Finish) return Step::Close;
    if (checks.result == quib::CheckResult::Denied) {
        rq->code = 555;
        log_access(0, rq, nullptr);
        return Step::Close;
    }
    answer_expectation(c, rq);
    quib::dispatch_request(so, rq, checks);
    ++c.served;
    if (c.state.parked) {
        c.parked_request = scope.take();
        return Step::Parked;
    }
    return c.state.reusable() ? Step::Next : Step::Close;
}

// Parks c until the rest of its head comes, within what is left of the
// head's time; false when the time is up (c is then still the caller's).
bool park_for_head(Connection &c) {
    const long long now = quib::now_ms();
    if (c.head_deadline_ms == 0) c.head_deadline_ms = now + request_timeout_ms();
    const long long left = c.head_deadline_ms - now;
    if (left <= 0) {
        my_xlog(kReadLog, "run_client(): Client send too slow.\n");
        return false;
    }
    return quib::park_idle(&c, static_cast<long>(left));
}

// A connection whose answer's body is being sent by the writer set: at
// its end the request is logged, and the connection waits for its next
// request or is closed, as after any other answer.
class ParkedAnswer final : public quib::ParkedWrite {
public:
    explicit ParkedAnswer(std::unique_ptr<Connection> c)
        : c_(std::move(c)), rq_(std::move(c_->parked_request)), rest_(std::move(c_->state.parked)) {
        check_records();
    }

    int socket() const override { return c_->socket(); }
    long idle_limit_ms() const override { return static_cast<long>(rest_->idle_limit_s()) * 1000; }
    Step write_some() override {
        check_records();
        switch (rest_->write_some(c_->socket(), rq_.get())) {
        case Rest::Step::Moved: return Step::Moved;
        case Rest::Step::Blocked: return Step::Blocked;
        case Rest::Step::Done: return Step::Done;
        case Rest::Step::Failed: break;
        }
        return Step::Failed;
    }
    void finish(End how) override {
        check_records();
        if (how == End::TimedOut)
            my_xlog(LOG_NOTICE | LOG_HTTP,
                    "send_data_from_obj(): Client took no byte for %d s, cut after %lld bytes.\n",
                    rest_->idle_limit_s(), static_cast<long long>(rq_->sent));
        rest_->write_log(rq_.get());
        rest_.reset();
        rq_.reset();
        c_->state.complete = how == End::Whole;
        if (!c_->state.reusable()) return;  // c_ closes the connection
        if (!c_->state.input.empty()) {
            // The next head has begun already.
            c_->head_deadline_ms = quib::now_ms() + request_timeout_ms();
            c_.release()->resume();
        } else if (quib::park_idle(c_.get(), keep_alive_settings().idle_ms)) {
            c_.release();  // the set's now
        }
    }

private:
    // What the session handed to the writer thread with the send.
    void check_records() const {
        QUIB_CHECK_RECORD(c_.get());
        QUIB_CHECK_RECORD(&c_->state);
        QUIB_CHECK_RECORD(rq_.get());
        QUIB_CHECK_RECORD(rest_.get());
    }

    using Rest = quib::engine::BodyRest;
    std::unique_ptr<Connection> c_;
    OwnedRequest rq_;
    std::unique_ptr<Rest> rest_;
};

// Serves c, and then whatever kept connection is ready next while this
// thread is one of the few that take them (the pool gets the thread back
// when none is ready in time).
void serve_connection(std::unique_ptr<Connection> c) {
    quib::ReadyTaker taker;
    for (;;) {
        const KeepAliveSettings limits = keep_alive_settings();
        // A client that never pauses would keep this thread for good while
        // other connections wait for one: it goes to the back of the queue,
        // or to the set while it has nothing to read.
        bool yield = false, parked = false;
        switch (serve_one(*c, limits)) {
        case Step::Wait:
            if (park_for_head(*c)) {
                c.release();  // the set's now
                parked = true;
            }
            break;
        case Step::Next:
            yield = quib::sessions_waiting();
            if (!c->state.input.empty()) {
                // The next head has begun already.
                c->head_deadline_ms = quib::now_ms() + request_timeout_ms();
                if (!yield) continue;  // a pipelined request is here already
                c.release()->resume();
            } else if (quib::park_idle(c.get(), limits.idle_ms)) {
                c.release();  // the set's now
                parked = true;
            }
            break;
        case Step::Parked:
            quib::park_write(std::make_unique<ParkedAnswer>(std::move(c)));
            parked = true;
            break;
        case Step::Close:
            break;
        }
        c.reset();
        // A connection of one request leaves nothing in the set to wait for.
        if (yield || (!parked && !taker.member())) return;
        quib::IdleConnection *ready = taker.take(kLingerMs);
        if (!ready) return;
        c.reset(dynamic_cast<Connection *>(ready));
        if (!c) {  // not a session's: its own way back
            ready->resume();
            return;
        }
    }
}

// The address belongs to no group, and no group could take it by an ACL
// that needs the request: nothing it sends could be served.  A
// configuration without any group is left to answer with its refusal page,
// which tells its operator why nothing is served.
bool in_no_group(const accept_record &rec) {
    const quib::Configuration &conf = quib::cfg();
    if (!conf.groups) return false;
    for (const group *g = conf.groups; g; g = g->next)
        if (g->networks_acl) return false;
    request probe{};
    probe.client_sa = rec.client_sa;
    probe.client_sa6 = rec.client_sa6;
    return rq_to_group(&probe) == nullptr;
}

// Refusals at accept come in floods: one line a second says enough.
void log_refused(const accept_record &rec) {
    struct Lines {
        std::atomic<long long> last_ms{0};
        std::atomic<long> unlogged{0};
    };
    constinit static Lines lines;
    const long long now = quib::now_ms();
    long long last = lines.last_ms.load(std::memory_order_relaxed);
    if (now - last < 1000 || !lines.last_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        lines.unlogged.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    request probe{};
    probe.client_sa = rec.client_sa;
    probe.client_sa6 = rec.client_sa6;
    const long more = lines.unlogged.exchange(0, std::memory_order_relaxed);
    my_xlog(LOG_SEVERE, "run_client(): No group found. %s - access banned (%ld more refused since).\n",
            quib::client_address_text(probe).c_str(), more);
}

}  // namespace

namespace quib {

void start_client_session(const accept_record &rec) {
    try {
        {
            ConfigPin configuration;
            if (in_no_group(rec)) {
                log_refused(rec);
                close(rec.client_so);
                return;
            }
        }
        auto c = std::make_unique<Connection>(rec);
        int one = 1;
        setsockopt(c->socket(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (park_for_head(*c)) {
            c.release();  // the set's until its first bytes come
            return;
        }
        c.release()->resume();
    } catch (...) {
        my_xlog(LOG_SEVERE, "run_client(): Unexpected failure.\n");
    }
}

}  // namespace quib

extern "C" void run_client(accept_record *rec) {
    if (!rec) return;
    QUIB_CHECK_RECORD(rec);
    const accept_record copy = *rec;
    quib::mark_record_dead(rec);
    xfree(rec);
    try {
        auto c = std::make_unique<Connection>(copy);
        quib::set_non_blocking(c->socket(), "run_client");
        int one = 1;
        setsockopt(c->socket(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve_connection(std::move(c));
    } catch (...) {
        my_xlog(LOG_SEVERE, "run_client(): Unexpected failure.\n");
    }
}
