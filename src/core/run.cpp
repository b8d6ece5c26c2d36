#include "core/run.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/admission.h"
#include "core/cleanup.h"
#include "core/main_flags.h"
#include "core/net_address.h"
#include "core/options.h"
#include "modules/hooks.h"
#include "core/ready_message.h"
#include "core/service_threads.h"
#include "core/settings_view.h"
#include "core/threads.h"
#include "core/workq.h"
#include "http/client_session.h"
#include "http/idle_waiter.h"
#include "icp/icp.h"
#include "log/rotate.h"
#include "quib/core.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/inet_address.h"
#include "util/monotonic.h"
#include "util/raii.h"
#include "util/abi_records.h"
#include "log/stat_counters.h"

namespace quib {

namespace {
// Constant-initialised: every connection handed to the pool looks at it.
constinit WorkerPools pools;
}  // namespace

WorkerPools &worker_pools() { return pools; }

namespace {

constexpr int kListenBacklog = 8196;
constexpr int kAcceptsPerWakeUp = 64;
constexpr int kRetryDelayMs = 5000;
// Pause after the service threads were started, so they are up before the
// first client; a request flag cuts it short.
constexpr int kThreadsSettleMs = 1000;

// The main loop's record, kept from one configuration cycle to the next:
// the listening sockets and what they are bound to, and how accepting
// stands.  Only the main thread touches it (the cycle and run()).
struct MainLoop {
    int http_so = -1;
    int icp_so = -1;
    int icp6_so = -1;  // queries from IPv6 neighbours
    int http_bound_port = 0;
    std::string http_bound_bind;
    int icp_bound_port = 0;
    int icp6_bound_port = 0;
    // Why the sockets of this cycle could not be set up (empty when they were).
    std::string setup_failure;
    // Sockets of this cycle opened ahead of run() (before the identity change).
    bool sockets_prepared = false;
    bool http_prepared = false;
    bool icp_prepared = false;
    bool threads_started = false;  // the service threads run
    bool ever_ready = false;       // the ready line went out: later failures keep serving
    // Out of descriptors (see descriptors_exhausted()).
    Fd reserve_fd;
    bool out_of_descriptors = false;       // the episode was logged
    long long accept_paused_until_ms = 0;  // monotonic; 0: accepting
    long long last_exhausted_ms = 0;       // monotonic
};

MainLoop &main_loop() {
    static MainLoop m;
    return m;
}

void close_socket(int &so) {
    if (so >= 0) close(so);
    so = -1;
}

bool local_address(const ListenSettings &s, int port, sockaddr_in &sa) {
    memset(&sa, 0, sizeof sa);
    if (!s.bind.empty()) {
        if (!resolve_address(s.bind.c_str(), sa)) return false;
    } else {
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

// The HTTP port's address: the bind address of either family, or, without
// one, every address of both families (one IPv6 socket that also takes IPv4,
// or IPv4 alone on a host without IPv6).
bool http_address(const ListenSettings &s, sockaddr_storage &ss, bool any6) {
    memset(&ss, 0, sizeof ss);
    const uint16_t port = htons(static_cast<uint16_t>(s.http_port));
    if (!s.bind.empty()) {
        if (str_to_ss(s.bind.c_str(), &ss) != 0) return false;
    } else if (any6) {
        ss.ss_family = AF_INET6;
        reinterpret_cast<sockaddr_in6 &>(ss).sin6_addr = in6addr_any;
    } else {
        ss.ss_family = AF_INET;
        reinterpret_cast<sockaddr_in &>(ss).sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 &>(ss).sin6_port = port;
    else reinterpret_cast<sockaddr_in &>(ss).sin_port = port;
    return true;
}

Fd http_socket(const ListenSettings &s, sockaddr_storage &ss) {
    const bool any6 = s.bind.empty();
    if (!http_address(s, ss, any6)) return Fd();
    Fd so(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!so.valid() && any6 && http_address(s, ss, false))
        so = Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (so.valid() && ss.ss_family == AF_INET6 && any6) {
        int zero = 0;
        setsockopt(so.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    return so;
}

// Without root a privileged port cannot be bound again: the socket of the
// last reading stays, and a change of the port waits for a restart.
bool keep_privileged(int so, int bound_port, int port, const char *what) {
    if (so < 0 || port <= 0 || port >= 1024 || geteuid() == 0) return false;
    if (port != bound_port)
        my_xlog(LOG_SEVERE,
                "run(): %s port %d is privileged and the server no longer runs as root: "
                "still listening on %d; restart the server to change it.\n",
                what, port, bound_port);
    return true;
}

std::string address_and_port(const sockaddr_storage &ss) {
    const std::string host = host_text(ss);
    const std::string port = std::to_string(port_of(ss));
    return ss.ss_family == AF_INET6 ? "[" + host + "]:" + port : host + ":" + port;
}

// A new listening socket for the HTTP port; why not, in `why`, when it
// cannot be had.
Fd open_http_socket(const ListenSettings &s, std::string &why) {
    sockaddr_storage sa;
    if (!s.bind.empty() && str_to_ss(s.bind.c_str(), &sa) != 0) {
        why = "Can't resolve bind address " + s.bind;
        return Fd();
    }
    Fd so = http_socket(s, sa);
    if (!so.valid()) {
        why = std::string("Can't create server socket: ") + strerror(errno);
        return Fd();
    }
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "run(): http_listen on descriptor %d\n", so.get());
    int one = 1;
    setsockopt(so.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(so.get(), reinterpret_cast<sockaddr *>(&sa), address_length(sa)) != 0) {
        why = "Can't bind server to " + address_and_port(sa) + ": " + strerror(errno);
        return Fd();
    }
    if (listen(so.get(), kListenBacklog) != 0) {
        why = "Can't listen on " + address_and_port(sa) + ": " + strerror(errno);
        return Fd();
    }
    return so;
}

bool setup_http_socket(MainLoop &m, const ListenSettings &s) {
    // The same address and port: the socket stays, so a client connecting
    // while the configuration is replaced waits in the backlog instead of
    // being refused.
    if (m.http_so >= 0 && s.http_port == m.http_bound_port && s.bind == m.http_bound_bind) return true;
    if (keep_privileged(m.http_so, m.http_bound_port, s.http_port, "HTTP")) return true;
    if (s.http_port == 0) {
        close_socket(m.http_so);
        return true;
    }
    std::string why;
    Fd so = open_http_socket(s, why);
    if (!so.valid() && m.http_so >= 0 && s.http_port == m.http_bound_port) {
        // The old socket may hold the port (another address of the same
        // port): let it go and try once more, and take it back if that fails.
        close_socket(m.http_so);
        so = open_http_socket(s, why);
        if (!so.valid()) {
            ListenSettings old = s;
            old.bind = m.http_bound_bind;
            std::string ignored;
            Fd back = open_http_socket(old, ignored);
            m.http_so = back.release();
        }
    }
    if (!so.valid()) {
        my_xlog(LOG_SEVERE, "run(): %s\n", why.c_str());
        if (m.http_so >= 0) {
            // A reconfiguration: serving goes on on the socket in force.
            my_xlog(LOG_SEVERE, "run(): Still listening on port %d of the configuration before.\n",
                    m.http_bound_port);
            return true;
        }
        m.setup_failure = why;
        return false;
    }
    close_socket(m.http_so);
    m.http_so = so.release();
    m.http_bound_port = s.http_port;
    m.http_bound_bind = s.bind;
    return true;
}

bool setup_icp_socket(MainLoop &m, const ListenSettings &s) {
    if (s.icp_port == 0) {
        close_socket(m.icp_so);
        return true;
    }
    // A privileged port cannot be bound again after the identity change.
    if (keep_privileged(m.icp_so, m.icp_bound_port, s.icp_port, "ICP")) return true;
    close_socket(m.icp_so);
    sockaddr_storage bound;
    // With an IPv6 bind address ICP listens there alone (setup_icp6_socket).
    if (!s.bind.empty() && str_to_ss(s.bind.c_str(), &bound) == 0 && bound.ss_family == AF_INET6) return true;
    Fd so(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!so.valid()) {
        my_xlog(LOG_SEVERE, "run(): Can't create icp socket: %m\n");
        return false;
    }
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "run(): icp_listen on descriptor %d\n", so.get());
    sockaddr_in sa;
    if (!local_address(s, s.icp_port, sa)) {
        my_xlog(LOG_SEVERE, "run(): Can't resolve bind address %s\n", s.bind.c_str());
        return false;
    }
    if (::bind(so.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        m.setup_failure = "Can't bind icp to " + address_and_port(widen(sa)) + ": " + strerror(errno);
        my_xlog(LOG_SEVERE, "run(): %s\n", m.setup_failure.c_str());
        return false;
    }
    m.icp_so = so.release();
    m.icp_bound_port = s.icp_port;
    return true;
}

// ICP for IPv6 neighbours: on the IPv6 bind address, or, without one, on
// every IPv6 address (IPv4 queries keep their own socket).  A host without
// IPv6 only logs it.
void setup_icp6_socket(MainLoop &m, const ListenSettings &s) {
    if (keep_privileged(m.icp6_so, m.icp6_bound_port, s.icp_port, "ICP")) return;
    close_socket(m.icp6_so);
    if (s.icp_port == 0) return;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    if (!s.bind.empty()) {
        sockaddr_storage bound;
        if (str_to_ss(s.bind.c_str(), &bound) != 0 || bound.ss_family != AF_INET6) return;
        memcpy(&sa, &bound, sizeof sa);
    }
    sa.sin6_port = htons(static_cast<uint16_t>(s.icp_port));
    Fd so(socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!so.valid()) {
        my_xlog(LOG_NOTICE | LOG_DBG, "run(): No IPv6 icp socket: %m\n");
        return;
    }
    int one = 1;
    setsockopt(so.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(so.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        my_xlog(LOG_NOTICE | LOG_DBG, "run(): Can't bind IPv6 icp: %m\n");
        return;
    }
    m.icp6_so = so.release();
    m.icp6_bound_port = s.icp_port;
}

// Waits up to ms for a flag to be raised (the wake descriptor), so a
// shutdown during the retry delay is not held up.
void interruptible_delay(int ms) {
    pollfd p{wake_fd(), POLLIN, 0};
    if (p.fd >= 0) {
        poll(&p, 1, ms);
    } else {
        my_msleep(ms);
    }
}

void pool_engine(void *data) {
    auto *rec = static_cast<accept_record *>(data);
    // Made by the thread that accepted or resumed the connection.
    QUIB_CHECK_RECORD(rec);
    try {
        rec->handler(rec);
    } catch (...) {
        my_xlog(LOG_SEVERE, "pool_engine(): handler failed with an exception\n");
    }
}

void *session_thread(void *data) {
    pool_engine(data);
    return nullptr;
}

accept_record *make_record(int so, accept_handler handler, int kind, int listen_so,
                           const sockaddr_in &sa) {
    auto *rec = static_cast<accept_record *>(xmalloc(sizeof(accept_record), "accept_record"));
    if (!rec) return nullptr;
    rec->client_so = so;
    rec->handler = handler;
    rec->kind = kind;
    rec->listen_so = listen_so;
    rec->client_sa = sa;
    memset(&rec->client_sa6, 0, sizeof rec->client_sa6);
    quib::mark_record_live(rec);
    return rec;
}

// Hands a record to the pool or to a new thread; on failure the record is
// still the caller's.
bool queue_record(accept_record *rec, const char *thread_failure) {
    QUIB_CHECK_RECORD(rec);
    if (worker_pools().started) {
        MainSignalsBlocked blocked;  // a worker may be created
        if (workq_add(&wq, rec) == 0) return true;
        my_xlog(LOG_SEVERE, "run(): Can't add connection to the worker pool.\n");
        return false;
    }
    int rc = create_detached(session_thread, rec);
    if (rc == 0) return true;
    errno = rc;
    my_xlog(LOG_SEVERE, "%s", thread_failure);
    return false;
}

// Connections coming back from the idle waiter.
bool queue_resumed(accept_record *rec) {
    return queue_record(rec, "run(): Can't create run_client thread: %m\n");
}

bool pool_backlogged() { return worker_pools().started && workq_backlogged(&wq); }

// Hands a record to the pool or to a new thread.  On failure closes the
// socket and frees the record; returns false.
bool dispatch(accept_record *rec, const char *thread_failure) {
    if (queue_record(rec, thread_failure)) return true;
    close(rec->client_so);
    xfree(rec);
    return false;
}

// Applies refuse_at/start_red; false when the connection was closed.
bool admit(int so, const ListenSettings &s) {
    const int clients = quib::stat_load(quib_stat.clients);
    switch (decide_admission(clients, s.refuse_at, s.start_red, so)) {
    case Admission::Admit:
        return true;
    case Admission::Refuse:
        close(so);
        return false;
    case Admission::Drop: {
        close(so);
        quib::stat_add(quib_stat.drops_min);
        quib::stat_add(quib_stat.drops);
        return false;
    }
    }
    return true;
}

void receive_icp(int so) {
    auto *job = static_cast<icp_job *>(xmalloc(sizeof(icp_job), "icp_job"));
    if (!job) return;
    job->buf = static_cast<char *>(xmalloc(ICP_JOB_BUF_SIZE, "icp_job buffer"));
    if (!job->buf) {
        xfree(job);
        return;
    }
    sockaddr_storage from{};
    socklen_t salen = sizeof from;
    ssize_t got = recvfrom(so, job->buf, ICP_MAX_DATAGRAM, 0, reinterpret_cast<sockaddr *>(&from), &salen);
    if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Another wake-up took it first; nothing to report.
        } else {
            my_xlog(LOG_SEVERE, "run(): icp: recv_from: %m\n");
        }
        xfree(job->buf);
        xfree(job);
        return;
    }
    quib::split_address(from, job->sa, job->sa6);
    job->icp_so = so;
    job->len = static_cast<int>(got);
    MainSignalsBlocked blocked;  // a worker may be created
    if (workq_add(&worker_pools().icp, job) != 0) {
        xfree(job->buf);
        xfree(job);
    }
}

// Out of descriptors.  The accept loop then pauses instead of spinning on a
// listening socket that stays readable, and closes the connections that
// have waited longest in the idle set (kept ones between requests, new ones
// that sent nothing yet), so that clients in the backlog can be taken when
// the pause ends.  With nothing idle to close, a descriptor kept in reserve
// lets it take one waiting client off the queue and close it, so that
// client learns at once instead of waiting in the backlog.  An episode ends
// (and is logged as ended) once accepting has gone on without running out
// for kEpisodeQuietMs.
constexpr int kDescriptorPauseMs = 500;
constexpr int kEpisodeQuietMs = 2000;
constexpr size_t kShedPerPause = 32;

void keep_reserve(MainLoop &m) {
    if (!m.reserve_fd.valid()) m.reserve_fd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void descriptors_exhausted(MainLoop &m, int err) {
    m.accept_paused_until_ms = now_ms() + kDescriptorPauseMs;
    if (!m.out_of_descriptors) {
        m.out_of_descriptors = true;
        errno = err;
        my_xlog(LOG_SEVERE, "run(): accept(): %m: no descriptor left, accepting paused (the ones open "
                            "are still served).\n");
    }
    m.last_exhausted_ms = now_ms();
    if (shed_idle_connections(kShedPerPause) > 0) return;
    if (!m.reserve_fd.valid()) return;
    m.reserve_fd.reset();
    const int so = accept4(m.http_so, nullptr, nullptr, SOCK_CLOEXEC);
    if (so >= 0) close(so);
    keep_reserve(m);
}

// One connection from the listening socket; false when none was waiting.
// The socket comes non-blocking, as the session wants it.
bool accept_one_http(MainLoop &m, const ListenSettings &s) {
    sockaddr_storage ss{};
    socklen_t salen = sizeof ss;
    int so = accept4(m.http_so, reinterpret_cast<sockaddr *>(&ss), &salen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (so < 0) {
        if (errno == EMFILE || errno == ENFILE) descriptors_exhausted(m, errno);
        return false;
    }
    if (m.out_of_descriptors && now_ms() - m.last_exhausted_ms >= kEpisodeQuietMs) {
        m.out_of_descriptors = false;
        my_xlog(LOG_SEVERE, "run(): Descriptors free again, accepting.\n");
    }
    if (!admit(so, s)) return true;
    accept_record rec{};
    quib::mark_record_live(&rec);
    rec.client_so = so;
    rec.handler = run_client;
    rec.kind = ACCEPT_KIND_HTTP;
    rec.listen_so = -1;
    split_address(ss, rec.client_sa, rec.client_sa6);
    // No thread until its request head is complete.
    start_client_session(rec);
    return true;
}

// Takes the connections that wait, up to a bound so that the flags and the
// other sockets are looked at again soon: under a stream of short
// connections one wake-up of the loop serves many of them.
void accept_http(MainLoop &m, const ListenSettings &s) {
    for (int i = 0; i < kAcceptsPerWakeUp; ++i)
        if (!accept_one_http(m, s)) return;
}

void serve_module_socket(listen_so_list *entry, const ListenSettings &s) {
    if (entry->flags & LISTEN_NO_ACCEPT) {
        if (entry->handler) {
            accept_record *rec = make_record(entry->so, entry->handler, ACCEPT_KIND_MODULE,
                                             entry->so, sockaddr_in{});
            if (rec) entry->handler(rec);
        }
        return;
    }
    sockaddr_in sa{};
    socklen_t salen = sizeof sa;
    int so = accept4(entry->so, reinterpret_cast<sockaddr *>(&sa), &salen, SOCK_CLOEXEC);
    if (so < 0) return;
    if (!admit(so, s)) return;
    entry->accepted++;
    if (entry->handler && (entry->flags & LISTEN_IN_MAIN_LOOP)) {
        accept_record *rec = make_record(so, entry->handler, ACCEPT_KIND_MODULE, entry->so, sa);
        if (!rec) {
            close(so);
            return;
        }
        entry->handler(rec);
        return;
    }
    run_module(so, entry->handler ? entry->handler : run_client, entry->so, &sa);
}

// Acts on the request flags; true when run() must return.
bool handle_flags() {
    if (flag_is_set(huped)) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "run(): Reconfigure request.\n");
        flag_clear(huped);
        return true;
    }
    if (flag_is_set(killed)) {
        cleanup();
        exit(1);
    }
    if (flag_is_set(logrotate)) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "run(): Rotate.\n");
        rotate_logs_now();
        call_mod_reopen_chain();
        flag_clear(logrotate);
    }
    return false;
}

void start_pool_once() {
    set_session_queue(queue_resumed, pool_backlogged);
    // As many threads wait for ready kept connections as half the CPUs this
    // process may use: more only take turns on the same CPUs.
    set_ready_takers(std::max(2, usable_cpus() / 2));
    set_taker_cpus(usable_cpus());
    WorkerPools &pools = worker_pools();
    if (pools.started || pools.initial_size <= 0) return;
    if (workq_init(&wq, max_workers, pool_engine) == 0) {
        pools.started = true;
        MainSignalsBlocked blocked;  // the workers must not take the main thread's signals
        workq_prestart(&wq, pools.initial_size);
    } else {
        my_xlog(LOG_SEVERE, "run(): Can't initialise the worker pool, using a thread per client.\n");
    }
}

}  // namespace

bool prepare_listening_sockets() {
    MainLoop &m = main_loop();
    const ListenSettings s = listen_settings();
    m.http_prepared = setup_http_socket(m, s);
    m.icp_prepared = m.http_prepared && setup_icp_socket(m, s);
    if (m.icp_prepared) setup_icp6_socket(m, s);
    m.sockets_prepared = true;
    return m.http_prepared && m.icp_prepared;
}

void run() {
    // A shutdown request that arrived while the configuration was being
    // replaced stays in force; the other two start afresh.
    flag_clear(logrotate);
    flag_clear(huped);

    MainLoop &m = main_loop();
    const ListenSettings s = listen_settings();
    publish_icp_sockets(-1, -1);
    if (!m.sockets_prepared) prepare_listening_sockets();
    m.sockets_prepared = false;
    const bool http_ok = m.http_prepared;
    const bool icp_ok = m.icp_prepared;
    if (http_ok && icp_ok) {
        publish_icp_sockets(m.icp_so, m.icp6_so);
    }
    if ((!http_ok || !icp_ok) && !m.ever_ready) {
        // Nothing was ever served: a start that cannot listen where it was
        // told to ends here, before the ready line, for whoever started it.
        fprintf(stderr, "main(): Fatal: %s\n", m.setup_failure.c_str());
        my_xlog(LOG_SEVERE, "main(): Fatal: %s\n", m.setup_failure.c_str());
        flush_log_file(&debug_log);
        exit(1);
    }
    if (!http_ok || !icp_ok) {
        interruptible_delay(kRetryDelayMs);
        close_socket(m.http_so);
        if (!icp_ok && http_ok) close_socket(m.icp_so);
        if (flag_is_set(killed)) {
            cleanup();
            exit(1);
        }
        return;
    }

    // Threads are created with the main thread's signals blocked
    // (create_detached), so only this thread takes them.
    sigset_t main_signals, saved_mask;
    main_thread_signals(&main_signals);
    pthread_sigmask(SIG_UNBLOCK, &main_signals, &saved_mask);
    start_pool_once();
    {
        // The idle set's thread starts here, with the main thread's signals
        // blocked like every other thread.
        MainSignalsBlocked blocked;
        idle_connections();
    }
    keep_reserve(m);
    if (!m.threads_started) {
        m.threads_started = true;
        start_service_threads();
        interruptible_delay(kThreadsSettleMs);
    }
    announce_ready(m.http_so, m.icp_so);
    m.ever_ready = true;

    std::vector<pollfd> fds;
    std::vector<listen_so_list *> module_entries;
    for (;;) {
        fds.assign(3, pollfd{-1, 0, 0});
        module_entries.clear();
        if (m.http_so >= 0) {
            fds[0] = {m.http_so, POLLIN, 0};
        } else if (s.http_port != 0) {
            my_xlog(LOG_SEVERE, "run(): Server so = %d\n", m.http_so);
        }
        if (m.icp_so >= 0) {
            fds[1] = {m.icp_so, POLLIN, 0};
        } else if (s.icp_port != 0 && m.icp6_so < 0) {
            my_xlog(LOG_SEVERE, "run(): icp so = %d\n", m.icp_so);
        }
        fds[2] = {wake_fd(), POLLIN, 0};
        fds.push_back({m.icp6_so, POLLIN, 0});  // fds[3]; -1 is passed over by poll
        for (listen_so_list *e = listen_so_list_head; e; e = e->next) {
            fds.push_back({e->so, POLLIN, 0});
            module_entries.push_back(e);
        }

        // While accepting is paused the HTTP socket is left out of the wait.
        int wait_ms = -1;
        if (m.accept_paused_until_ms != 0) {
            const long long left = m.accept_paused_until_ms - now_ms();
            if (left > 0) {
                fds[0].events = 0;
                wait_ms = static_cast<int>(left);
            } else {
                m.accept_paused_until_ms = 0;
            }
        }
        int r = poll(fds.data(), fds.size(), wait_ms);
        int saved_errno = errno;
        if (fds[2].revents & POLLIN) drain_wake_fd();
        bool any_flag = flag_is_set(huped) || flag_is_set(killed) || flag_is_set(logrotate);
        if (r < 0 || any_flag) {
            if (any_flag) {
                if (handle_flags()) {
                    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
                    return;
                }
            } else if (saved_errno != EINTR) {
                errno = saved_errno;
                my_xlog(LOG_SEVERE, "run(): Failed to select: %m\n");
            }
            continue;
        }
        if (fds[1].revents & POLLIN) receive_icp(m.icp_so);
        if (fds[3].revents & POLLIN) receive_icp(m.icp6_so);
        if (fds[0].revents & POLLIN) accept_http(m, s);
        for (size_t i = 0; i < module_entries.size(); ++i) {
            if (fds[4 + i].revents & POLLIN) serve_module_socket(module_entries[i], s);
        }
    }
}

}  // namespace quib

extern "C" int run_module(int so, accept_handler handler, int listen_so, const struct sockaddr_in *sa) {
    accept_record *rec = quib::make_record(so, handler, ACCEPT_KIND_MODULE, listen_so,
                                           sa ? *sa : sockaddr_in{});
    if (!rec) {
        close(so);
        return -1;
    }
    return quib::dispatch(rec, "run_module(): Can't pthread_create().\n") ? 0 : -1;
}
