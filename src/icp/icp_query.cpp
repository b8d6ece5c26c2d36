// Asking the neighbours before a document is fetched: the query message,
// the pending-query table, the completion of a query by HIT and MISS
// answers, and the requester's wait.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "acl/decisions.h"
#include "util/clock.h"
#include "dns/resolver.h"
#include "icp/icp.h"
#include "icp/icp_wire.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/inet_address.h"
#include "util/raii.h"

#include "config/settings.h"
#include "config/current.h"

namespace quib::icp {

namespace {

constexpr unsigned kQueryRows = 128;
constexpr time_t kAddressLifetime = 3600;
constexpr time_t kAddressRetry = 60;

// What the asking side shares between the requests that ask neighbours
// and the ICP workers that take their answers.
struct Asker {
    std::atomic<hash *> query_table{nullptr};
    // Guards the neighbours' resolved addresses.
    Mutex address_mutex{LockRank::icp_address};
    Mutex reqnum_lock{LockRank::icp_reqnum};
    std::mt19937 reqnum_gen{std::random_device{}()};  // under reqnum_lock
};

Asker &asker() {
    static auto *a = new Asker;  // never destroyed: ICP workers may ask at exit
    return *a;
}

void *key_of(uint32_t reqnum) { return reinterpret_cast<void *>(uintptr_t{reqnum}); }

int load_int(const int &v) { return std::atomic_ref<int>(const_cast<int &>(v)).load(std::memory_order_relaxed); }

// Resolves the neighbour's name when its address is an hour old (or was
// never resolved).  false when the peer has no usable address this time.
bool refresh_address(peer &p, time_t start) {
    Mutex &address_mutex = asker().address_mutex;
    {
        MutexGuard g(address_mutex);
        if (start - p.addr_time < kAddressLifetime && has_address(p.icp_ss)) return true;
        if (start - p.addr_time < kAddressLifetime) return false;  // a failure is being waited out
    }
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "send_icp_requests(): %s - need address update.\n",
            p.name ? p.name : "?");
    sockaddr_storage sa{};
    const bool resolved = p.name && str_to_ss(p.name, &sa) == 0 && has_address(sa);
    MutexGuard g(address_mutex);
    if (resolved) {
        set_port(sa, p.icp_port);
        p.icp_ss = sa;
        // The IPv4 record stays as it always was; an IPv6 neighbour has none.
        p.icp_addr = sockaddr_in{};
        if (sa.ss_family == AF_INET) std::memcpy(&p.icp_addr, &sa, sizeof p.icp_addr);
        p.addr_time = start;
        return true;
    }
    // Try again in a minute.
    if (p.addr_time == 0 && start > 0) p.addr_time = start - (kAddressLifetime - kAddressRetry);
    else p.addr_time += kAddressRetry;
    return false;
}

bool peer_grants(request *rq, const peer &p) {
    if (p.access && !peer_access_allowed(rq, &p)) return false;
    if ((p.allow || p.deny) && !peer_domain_allowed(rq->url.host ? rq->url.host : "", &p)) return false;
    return true;
}

// A neighbour without ICP: up again after its down time, chosen when up.
void consider_without_icp(peer &p, const sockaddr_storage &addr, icp_queue_elem *q) {
    std::atomic_ref<int> state(p.state);
    const time_t down_since = std::atomic_ref<time_t>(p.down_since).load(std::memory_order_relaxed);
    if ((state.load(std::memory_order_relaxed) & PEER_DOWN) && clock_now() - down_since > p.down_timeout)
        state.fetch_and(~PEER_DOWN, std::memory_order_relaxed);
    if (state.load(std::memory_order_relaxed) & PEER_DOWN) return;
    q->chosen = 1;
    q->chosen_type = p.type;
    q->chosen_addr = addr;
    set_port(q->chosen_addr, p.http_port);
}

bool destination_local(request *rq) {
    if (!rq->url.host) return false;
    if (is_local_dom(rq->url.host)) return true;
    if (!quib::cfg().local_networks) return false;
    const uint32_t addr = my_gethostbyname(rq->url.host);
    return addr != 0 && is_local_net(addr);
}

bool any_peer() {
    ReadGuard g(config_lock);
    return peers != nullptr;
}

timespec deadline_after(long usec) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += usec / 1000000;
    ts.tv_nsec += (usec % 1000000) * 1000;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

struct elem_deleter {
    void operator()(icp_queue_elem *q) const {
        pthread_cond_destroy(&q->cond);
        pthread_mutex_destroy(&q->mutex);
        quib::forget_lock(&q->mutex);
        delete q;
    }
};

}  // namespace

sockaddr_storage address_of(const peer &p) {
    MutexGuard g(asker().address_mutex);
    return p.icp_ss;
}

std::string query_url(const request &rq) {
    const char *proto = rq.url.proto ? rq.url.proto : "http";
    const char *host = rq.url.host ? rq.url.host : "";
    const char *path = rq.url.path ? rq.url.path : "";
    // The URL as clients write it: the scheme's own port left out, an IPv6
    // address in brackets.
    const bool v6 = std::strchr(host, ':') != nullptr;
    std::string s = std::string(proto) + "://" + (v6 ? "[" : "") + host + (v6 ? "]" : "");
    const int default_port = strcasecmp(proto, "ftp") == 0 ? 21 : 80;
    if (rq.url.port != default_port) s += ":" + std::to_string(rq.url.port);
    return s + path;
}

uint32_t random_reqnum() {
    Asker &a = asker();
    quib::MutexGuard g(a.reqnum_lock);
    uint32_t n;
    do n = static_cast<uint32_t>(a.reqnum_gen()); while (n == 0);
    return n;
}

}  // namespace quib::icp

using namespace quib::icp;

extern "C" {

void init_icp_query_table(void) {
    std::atomic<hash *> &table = asker().query_table;
    if (!table.load()) table.store(hash_create(kQueryRows, HASH_KEY_INT));
}

struct hash *icp_query_table(void) { return asker().query_table.load(); }

// The caller holds q->mutex.  The element enters the table before the first
// query leaves, so no answer can miss it; a request number already pending
// is replaced by a fresh one.  *he is the table entry whenever one was made,
// also on failure: the caller removes it after giving up q->mutex (an
// answering thread may hold the entry while it waits for that mutex).
int send_icp_requests(request *rq, icp_queue_elem *q, struct hash_entry **he) {
    if (!rq || !q || !he) return -1;
    *he = nullptr;
    hash *table = asker().query_table.load();
    const int so = quib::icp_socket();
    const int so6 = quib::icp6_socket();
    if (!table || (so < 0 && so6 < 0)) return -1;
    for (int tries = 0; hash_put(table, key_of(q->reqnum), q, he) != 0; ++tries) {
        if (tries >= 8) return -1;
        q->reqnum = random_reqnum();
    }
    const std::string url = query_url(*rq);
    const std::string msg = build_message(ICP_OP_QUERY, q->reqnum, url);
    if (msg.empty()) {
        q->reqnum = 0;
        return -1;
    }
    const time_t start = rq->request_time ? rq->request_time : quib::clock_now();
    int awaited = 0;
    {
        quib::ReadGuard g(config_lock);
        for (peer *p = peers; p; p = p->next) {
            if (!refresh_address(*p, start)) continue;
            const sockaddr_storage addr = address_of(*p);
            if (!quib::has_address(addr)) continue;
            if (!peer_grants(rq, *p)) continue;
            if (p->icp_port == 0) {
                consider_without_icp(*p, addr, q);
                continue;
            }
            // An IPv6 neighbour is asked from the IPv6 socket, where its answer comes back.
            const int from = addr.ss_family == AF_INET6 ? so6 : so;
            if (from < 0) continue;
            my_xlog(LOG_INFO | LOG_DBG, "send_icp_requests(): Sending to: %s\n", p->name ? p->name : "?");
            if (sendto(from, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&addr),
                       quib::address_length(addr)) < 0) {
                my_xlog(LOG_SEVERE, "send_icp_requests(): Sendto: %m\n");
            } else {
                std::atomic_ref<time_t>(p->last_query).store(quib::clock_now(), std::memory_order_relaxed);
                if (!(load_int(p->state) & PEER_DOWN)) awaited++;
            }
            std::atomic_ref<int>(p->queries_sent).fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (awaited == 0) {
        // Nothing to wait for: answers that still come are ignored.
        q->reqnum = 0;
        return q->chosen ? 0 : -1;
    }
    q->expected = awaited;
    return 0;
}

int process_hit(icp_reply *r, icp_queue_elem *q) {
    my_xlog(LOG_HTTP | LOG_DBG, "process_hit(): hit called.\n");
    if (!r || !q) return 0;
    quib::MutexGuard g(q->mutex);
    if (r->reqnum != q->reqnum || q->reqnum == 0) return 0;
    my_xlog(LOG_HTTP | LOG_DBG, "process_hit(): icp_req still here.\n");
    q->expected--;
    if (q->waiting) {
        q->chosen_type = r->type;
        q->chosen_addr = r->addr;
        q->chosen = 1;
        q->signalled = 1;
        pthread_cond_signal(&q->cond);
    }
    return 0;
}

int process_miss(icp_reply *r, icp_queue_elem *q) {
    my_xlog(LOG_HTTP | LOG_DBG, "process_miss(): miss called.\n");
    if (!r || !q) return 0;
    quib::MutexGuard g(q->mutex);
    if (r->reqnum != q->reqnum || q->reqnum == 0) return 0;
    my_xlog(LOG_HTTP | LOG_DBG, "process_miss(): icp_req still here.\n");
    if (r->type == PEER_PARENT && !q->chosen) {
        // A parent that misses is still an acceptable source.
        q->chosen_type = r->type;
        q->chosen_addr = r->addr;
        q->chosen = 1;
    }
    q->expected--;
    if (q->expected <= 0 && q->waiting) {
        q->signalled = 1;
        pthread_cond_signal(&q->cond);
    }
    return 0;
}

int ask_neighbours(request *rq, const char *who, struct sockaddr_storage *chosen, int *type) {
    if (!rq || !chosen || !type) return 0;
    if (!who) who = "fill_mem_obj";
    if (!any_peer() || (quib::icp_socket() < 0 && quib::icp6_socket() < 0) || destination_local(rq)) return 0;
    hash *table = asker().query_table.load();
    if (!table) return 0;
    my_xlog(LOG_HTTP | LOG_DBG, "%s(): Sending icp requests.\n", who);

    std::unique_ptr<icp_queue_elem, elem_deleter> q(new (std::nothrow) icp_queue_elem{});
    if (!q) return 0;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&q->cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&q->mutex, nullptr);
    quib::name_lock(&q->mutex, quib::LockRank::icp_query);
    q->reqnum = random_reqnum();
    q->waiting = 1;

    hash_entry *he = nullptr;
    {
        // The neighbours are walked under config_lock while the query is
        // held (answers wait until it knows how many to expect); the
        // configuration's lock comes first.
        quib::ReadGuard config(config_lock);
        quib::MutexGuard g(q->mutex);
        if (send_icp_requests(rq, q.get(), &he) != 0) {
            g.unlock();
            config.unlock();
            if (he) hash_delete(table, he, nullptr);
            return 0;
        }
        config.unlock();
        const timespec deadline = deadline_after(quib::cfg().icp_timeout > 0 ? quib::cfg().icp_timeout : 0);
        while (!q->signalled) {
            if (pthread_cond_timedwait(&q->cond, &q->mutex, &deadline) == ETIMEDOUT) break;
        }
        const std::string addr = quib::host_text(q->chosen_addr);
        my_xlog(LOG_HTTP | LOG_DBG, q->signalled ? "%s(): icp success: %s.\n" : "%s(): icp timed out: %s.\n",
                who, addr.c_str());
        // Late answers find the number cleared and leave the element alone.
        q->reqnum = 0;
        q->waiting = 0;
    }
    if (he) hash_delete(table, he, nullptr);
    if (!q->chosen) {
        my_xlog(LOG_HTTP | LOG_DBG, "%s(): Direct.\n", who);
        return 0;
    }
    *chosen = q->chosen_addr;
    *type = q->chosen_type;
    return 1;
}

}  // extern "C"
