/*
 * Copies the server's global state into plain values that the reports can use at leisure.
 * take_stat_snapshot gathers counters, pool figures, descriptors, index state and the configured
 * lists one after another, each part with its own locking, so the parts may stem from slightly
 * different moments. take_request_views walks the request hash row by row and keeps the copies
 * that pass the filters. Texts are copied into strings, so a result holds no pointer into server
 * structures once the locks are gone.
 */
#include <dirent.h>
#include <sys/resource.h>
#include "snapshot.h"

#include <sys/socket.h>

#include <cstring>

#include "locks.h"
#include "quib/quib.h"

namespace qbctl {

namespace {

// Upper bound for reading the disk state text, so that the copy ends there even if no NUL is
// found.
constexpr size_t kDiskStateMax = 259;

// The per-request counters are bumped atomically without the lock; the lock
// keeps the minute figures and peaks consistent with each other.
StatCounters copy_counters() {
    MutexLock g(quib_stat.lock);
    StatCounters c;
    // Relaxed loads give whole values but no common moment: a request that finishes between two
    // loads may be in one counter and not in the other.
    c.clients = __atomic_load_n(&quib_stat.clients, __ATOMIC_RELAXED);
    c.requests = __atomic_load_n(&quib_stat.requests, __ATOMIC_RELAXED);
    c.hits = __atomic_load_n(&quib_stat.hits, __ATOMIC_RELAXED);
    c.icp_requests = __atomic_load_n(&quib_stat.icp_requests, __ATOMIC_RELAXED);
    c.requests_last_min = quib_stat.requests_last_min;
    c.hits_last_min = quib_stat.hits_last_min;
    c.icp_last_min = quib_stat.icp_last_min;
    c.peak_requests_min = quib_stat.peak_requests_min;
    c.peak_icp_min = quib_stat.peak_icp_min;
    c.peak_clients = quib_stat.peak_clients;
    c.drops_min = __atomic_load_n(&quib_stat.drops_min, __ATOMIC_RELAXED);
    c.drops = __atomic_load_n(&quib_stat.drops, __ATOMIC_RELAXED);
    return c;
}

// Building a std::string from a null pointer is undefined, so null becomes an empty text here.
std::string text_or_empty(const char *s) { return s ? s : ""; }

void copy_configured_parts(StatSnapshot &s) {
    // Held until the function returns, so that the lists are walked and their texts copied under
    // one read lock.
    ReadLock config(config_lock);
    for (storage_st *st = storages; st; st = st->next) {
        StorageLine line;
        line.path = text_or_empty(st->path);
        line.size = st->size;
        line.total_blocks = st->super.total;
        line.free_blocks = st->super.free;
        line.ready = (st->flags & STORAGE_READY) != 0;
        line.fd = st->fd;
        s.storages.push_back(std::move(line));
    }
    for (peer *p = peers; p; p = p->next) {
        PeerLine line;
        line.name = text_or_empty(p->name);
        line.http_port = p->http_port;
        line.icp_port = p->icp_port;
        line.type = p->type;
        // Counters and the state change under ICP traffic and the
        // statistics round without the configuration lock.
        line.queries_sent = __atomic_load_n(&p->queries_sent, __ATOMIC_RELAXED);
        line.answers_received = __atomic_load_n(&p->answers_received, __ATOMIC_RELAXED);
        line.hits_received = __atomic_load_n(&p->hits_received, __ATOMIC_RELAXED);
        line.queries_received = __atomic_load_n(&p->queries_received, __ATOMIC_RELAXED);
        line.hits_sent = __atomic_load_n(&p->hits_sent, __ATOMIC_RELAXED);
        // Tests a single bit, so other flags in the state do not affect whether the peer shows as
        // down.
        line.down = (__atomic_load_n(&p->state, __ATOMIC_RELAXED) & PEER_DOWN) != 0;
        s.peers.push_back(std::move(line));
    }
    // The module records never change after loading.
    for (module_common *m = global_mod_chain; m; m = m->next_global) {
        ModuleLine line;
        // The array size bounds the search for the NUL, so a name that fills the array is copied
        // whole without reading past it.
        line.name.assign(m->name, strnlen(m->name, sizeof m->name));
        line.info.assign(m->info, strnlen(m->info, sizeof m->info));
        line.type = m->type;
        s.modules.push_back(std::move(line));
    }
}

template <typename T> T load_relaxed(const T &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

// Keeps a missing text apart from an empty one, which text_or_empty does not.
std::optional<std::string> text_of(const char *s) {
    if (!s) return std::nullopt;
    return std::string(s);
}

// Read under the request's row lock, which also guards its method, URL and tag.
RequestView view_of(const request &rq) {
    RequestView v;
    v.client = rq.client_sa;
    v.local = rq.my_sa;
    v.client6 = rq.client_sa6;
    if (rq.client_sa6.sin6_family == AF_INET6) {
        // The address an IPv6 client reached is not kept in the request.
        socklen_t len = sizeof v.local6;
        // The socket is asked while the row is locked. On failure, or when the answer is not IPv6,
        // the address is cleared, so family 0 tells the reader that it is unknown.
        if (getsockname(rq.client_so, reinterpret_cast<sockaddr *>(&v.local6), &len) != 0 ||
            v.local6.sin6_family != AF_INET6)
            v.local6 = sockaddr_in6{};
    }
    v.request_time = rq.request_time;
    v.doc_size = load_relaxed(rq.doc_size);
    v.doc_received = load_relaxed(rq.doc_received);
    v.sent = load_relaxed(rq.sent);
    v.method = text_of(rq.method);
    v.proto = text_of(rq.url.proto);
    v.host = text_of(rq.url.host);
    v.path = text_of(rq.url.path);
    v.tag = text_of(rq.tag);
    return v;
}

}  // namespace

// Descriptors open now and the process's limit, which a flood of
// connections runs into first.
void count_descriptors(StatSnapshot &s) {
    rlimit lim{};
    // An unlimited or unreadable limit leaves descriptor_limit at -1.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        s.descriptor_limit = static_cast<long>(lim.rlim_cur);
    // Each entry of this Linux directory is one open descriptor. If it cannot be opened,
    // descriptors stays at -1 and the reports omit the line.
    DIR *d = opendir("/proc/self/fd");
    if (!d) return;
    long n = 0;
    // Skips "." and "..", which are not descriptors.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    s.descriptors = n > 0 ? n - 1 : 0;  // less the one reading the directory
}

// The locks taken directly here and in the copy helpers are never nested: each is released before
// the next is taken. Keep it so when adding a part, or the lock order starts to matter.
StatSnapshot take_stat_snapshot() {
    StatSnapshot s;
    s.stat = copy_counters();
    s.now = server_time(nullptr);
    s.start_time = __atomic_load_n(&start_time, __ATOMIC_RELAXED);
    s.version = text_or_empty(version);
    s.clients_number = __atomic_load_n(&clients_number, __ATOMIC_RELAXED);
    if (max_workers != 0) {
        s.pool = true;
        s.pool_max = max_workers;
        // Until the work queue is valid its mutex is not touched, and the report shows the
        // configured maximum with 0 idle. Afterwards the queue's own limit replaces that maximum.
        if (wq.valid == WORKQ_VALID) {
            MutexLock g(wq.mutex);
            s.pool_idle = wq.idle;
            s.pool_max = wq.parallelism;
            s.pool_workers = wq.counter;
        }
    }
    count_descriptors(s);
    s.disk_state.assign(disk_state_string, strnlen(disk_state_string, kDiskStateMax));
    // Starts as null so that the text comes out empty if the call sets none.
    const char *index_text = nullptr;
    s.index_state = storage_index_state(&index_text);
    s.index_text = text_or_empty(index_text);
    copy_configured_parts(s);
    return s;
}

// One row is locked at a time, so the list is no single moment's picture: a request added to a row
// already passed is missed. Every request is copied before it is filtered, because the filters
// work on the copy.
std::vector<RequestView> take_request_views(const std::vector<RequestFilter> &filters, time_t now) {
    std::vector<RequestView> views;
    for (rq_hash_row &row : rq_hash) {
        MutexLock g(row.lock);
        for (request *rq = row.link; rq; rq = rq->hash_next) {
            RequestView v = view_of(*rq);
            if (passes_filters(filters, v, now)) views.push_back(std::move(v));
        }
    }
    return views;
}

}  // namespace qbctl
