// The HTTP client session: one connection from the accept record to the
// close of its socket.  Requests on the connection are served one after the
// other; between them a connection with nothing to read waits in the set of
// idle connections instead of holding its thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "acl/decisions.h"
#include "cache/client_conn.h"
#include "config/settings.h"
#include "dns/resolver.h"
#include "http/client_address.h"
#include "http/client_session.h"
#include "http/idle_waiter.h"
#include "http/refusal_page.h"
#include "http/rq_hash.h"
#include "http/send_writer.h"
#include "http/request_steps.h"
#include "log/client_address.h"
#include "log/stat_counters.h"
#include "quib/core.h"
#include "quib/log.h"
#include "util/inet_address.h"
#include "util/monotonic.h"
#include "util/non_blocking.h"
#include "util/raii.h"
#include "util/client_text.h"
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

using quib::KeepAliveSettings;

KeepAliveSettings keep_alive_settings() {
    return {static_cast<long>(quib::cfg().keep_alive_timeout) * 1000, quib::cfg().keep_alive_requests};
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

using Step = quib::ConnectionNext;

// Serves one request, or takes what has come of its head so far: the
// request's steps (http/request_steps.h) run inside the scopes that hold
// for the whole request.
Step serve_one(Connection &c, const KeepAliveSettings &limits) {
    // The whole request is served by the configuration in force now.
    quib::ConfigPin configuration;
    RequestScope scope(c);
    quib::ActiveRequest active(&scope.rq);
    quib::ClientConnectionScope current(c.state);
    quib::dns::LookupScope lookups;  // one dns_timeout for all of the request's lookups
    c.state.start_request();

    quib::RequestState s(c.state, scope.rq, c.served, limits);
    quib::run_request_steps(s);
    c.served = s.served;
    if (s.head_read) c.head_deadline_ms = 0;
    if (!s.counted) scope.counted = false;
    if (s.next == Step::Parked) c.parked_request = scope.take();
    return s.next;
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
