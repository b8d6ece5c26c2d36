// Received ICP datagrams: answers to neighbours' queries, and the HIT/MISS
// answers to our own queries, which complete a pending query.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "acl/decisions.h"
#include "cache/engine_deps.h"
#include "util/clock.h"
#include "icp/icp.h"
#include "icp/icp_wire.h"
#include "log/access_log.h"
#include "log/stat_counters.h"
#include "quib/cache.h"
#include "quib/core.h"
#include "quib/log.h"
#include "util/inet_address.h"
#include "util/monotonic.h"
#include "util/raii.h"
#include "config/current.h"

namespace quib::icp {

namespace {

// Peer counters are bumped from several ICP workers at once.
void count(int &counter) { std::atomic_ref<int>(counter).fetch_add(1, std::memory_order_relaxed); }

void stamp(time_t &field) {
    std::atomic_ref<time_t>(field).store(clock_now(), std::memory_order_relaxed);
}

// The text of an answer, rounded up to the allocation unit.  The bytes
// sent, or 0.
template <typename Address> int send_message(int so, const Address &sa, const std::string &m) {
    if (m.empty()) return 0;
    if (sendto(so, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) < 0) {
        my_xlog(LOG_SEVERE, "send_icp_op_err(): Failed to send OP_HIT: %m\n");
        return 0;
    }
    return static_cast<int>(m.size());
}

std::string sender_text(const sockaddr_in &sa) { return host_text(widen(sa)); }
std::string sender_text(const sockaddr_in6 &sa) {
    sockaddr_storage ss{};
    std::memcpy(&ss, &sa, sizeof sa);
    return host_text(ss);
}

// Answers a query and writes its access-log line.
template <typename Address>
void answer_and_log(int so, const Address &sender, uint8_t op, uint32_t reqnum, std::string_view url,
                    long long start_ms) {
    const int bytes = send_message(so, sender, build_message(op, reqnum, url));
    const char *answer = op == ICP_OP_HIT ? "ICP_HIT" : op == ICP_OP_MISS ? "ICP_MISS"
                       : op == ICP_OP_DENIED ? "ICP_DENIED" : "ICP_ERR";
    log_icp_query(static_cast<int>(now_ms() - start_ms), sender_text(sender), answer, bytes, url);
}

// The request of a query carries the sender as its client, for the group
// and ACL checks.
void set_client(request &rq, const sockaddr_in &sender) { rq.client_sa = sender; }
void set_client(request &rq, const sockaddr_in6 &sender) { rq.client_sa6 = sender; }
// The configured neighbour that sent a datagram, or nullptr.
peer *known_peer(const sockaddr_in &sender) { return peer_by_icp_addr(widen(sender)); }
peer *known_peer(const sockaddr_in6 &sender) {
    sockaddr_storage ss{};
    std::memcpy(&ss, &sender, sizeof sender);
    return peer_by_icp_addr(ss);
}

// Whether the URL is in memory (ready) or in the storage index.
bool cached_here(request &rq) {
    if (locate_in_mem(&rq.url, LOCATE_READY_ONLY | LOCATE_ANY_VARIANT, nullptr, &rq)) {
        my_xlog(LOG_INFO | LOG_DBG, "process_icp_msg(): ICP_MEM_HIT.\n");
        return true;
    }
    disk_ref *ref = nullptr;
    int found;
    {
        ReadGuard g(config_lock);
        found = locate_url_on_disk(&rq.url, &ref);
    }
    xfree(ref);
    if (found == 0) {
        my_xlog(LOG_INFO | LOG_DBG, "process_icp_msg(): ICP_STOR_HIT.\n");
        return true;
    }
    my_xlog(LOG_INFO | LOG_DBG, "process_icp_msg(): ICP_MISS.\n");
    return false;
}

template <typename Address>
void answer_query(int so, std::string_view msg, const header &h, Address &sender) {
    const long long start_ms = now_ms();
    std::string_view url_text;
    if (!payload_url(msg, ICP_OP_QUERY, url_text)) {
        my_xlog(LOG_INFO | LOG_DBG, "process_icp_msg(): ICP_OP_QUERY wrong url.\n");
        answer_and_log(so, sender, ICP_OP_ERR, h.reqnum, {}, start_ms);
        return;
    }
    stat_add(quib_stat.icp_requests);
    stat_add(quib_stat.icp_min);
    const std::string url(url_text);
    my_xlog(LOG_INFO | LOG_DBG, "process_icp_msg(): ICP_OP_QUERY: %s\n", url.c_str());

    request rq{};
    set_client(rq, sender);
    rq.meth = METH_GET;
    std::string parse_copy = url;  // the parser writes into its text
    if (parse_url(parse_copy.data(), nullptr, &rq.url, 0) != 0 || !rq.url.host) {
        free_request(&rq);
        my_xlog(LOG_INFO | LOG_DBG, "process_icp_msg(): ICP_OP_QUERY wrong url.\n");
        // The error answer carries no URL; the line shows what was asked.
        const int bytes = send_message(so, sender, build_message(ICP_OP_ERR, h.reqnum, {}));
        log_icp_query(static_cast<int>(now_ms() - start_ms), sender_text(sender), "ICP_ERR", bytes, url);
        return;
    }
    peer *known = nullptr;
    bool denied;
    {
        ReadGuard g(config_lock);
        denied = deny_http_access(0, &rq, nullptr) != ACCESS_ALLOWED;
        if (!denied) {
            known = known_peer(sender);
            if (known) count(known->queries_received);
        }
    }
    if (denied) {
        free_request(&rq);
        answer_and_log(so, sender, ICP_OP_DENIED, h.reqnum, url, start_ms);
        return;
    }
    const bool hit = cached_here(rq);
    free_request(&rq);
    answer_and_log(so, sender, hit ? ICP_OP_HIT : ICP_OP_MISS, h.reqnum, url, start_ms);
    if (hit && known) {
        // The peer record lives as long as the configuration: look it up again.
        ReadGuard g(config_lock);
        if (peer *p = known_peer(sender)) count(p->hits_sent);
    }
}

// The neighbour an answer came from, or none (logged) for an unknown
// sender.  config_lock is held for reading by the caller.
template <typename Address> peer *answering_peer(const header &h, const Address &sender) {
    peer *p = known_peer(sender);
    if (!p)
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "process_icp_msg(): %s msg from unknown peer.\n",
                opcode_name(h.opcode));
    return p;
}

template <typename Address> void take_answer(const header &h, const Address &sender) {
    const bool hit = h.opcode == ICP_OP_HIT;
    icp_reply reply{};
    {
        ReadGuard g(config_lock);
        peer *p = answering_peer(h, sender);
        if (!p) return;
        count(p->answers_received);
        if (hit) count(p->hits_received);
        stamp(p->last_answer);
        my_xlog(LOG_INFO | LOG_DBG, hit ? "process_icp_msg(): ICP_PEER_HIT from %s\n"
                                        : "process_icp_msg(): ICP_PEER_MISS from %s\n",
                p->name ? p->name : "?");
        std::memcpy(&reply.addr, &sender, sizeof sender);
        set_port(reply.addr, p->http_port);
        reply.type = p->type;
        reply.reqnum = h.reqnum;
    }
    hash *table = icp_query_table();
    hash_entry *he = nullptr;
    if (!table || h.reqnum == 0 || hash_get(table, reinterpret_cast<void *>(uintptr_t{h.reqnum}), &he) != 0)
        return;  // nobody waits for this number (any more)
    auto *q = static_cast<icp_queue_elem *>(he->data);
    if (hit) process_hit(&reply, q);
    else process_miss(&reply, q);
    hash_release(table, he);
}

template <typename Address> void count_other_answer(const header &h, const Address &sender) {
    ReadGuard g(config_lock);
    if (peer *p = answering_peer(h, sender)) count(p->answers_received);
}

}  // namespace

peer *peer_by_icp_addr(const sockaddr_storage &sa) {
    for (peer *p = peers; p; p = p->next) {
        if (p->icp_port == 0 || port_of(sa) != p->icp_port) continue;
        const sockaddr_storage known = address_of(*p);
        if (has_address(known) && same_host(known, sa)) return p;
    }
    return nullptr;
}

// Datagrams from an IPv6 sender: queries of IPv6 neighbours, and the
// answers of the IPv6 neighbours we asked.
void process_icp_msg6(int so, const char *msg, int len, sockaddr_in6 sender) {
    if (!msg || len <= 0) return;
    const std::string_view m(msg, static_cast<size_t>(len));
    header h;
    const parse_status st = parse_header(m, h);
    if (st == parse_status::wrong_length && h.opcode == ICP_OP_QUERY) {
        send_message(so, sender, build_message(ICP_OP_ERR, h.reqnum, {}));
        return;
    }
    if (st != parse_status::ok) return;
    switch (h.opcode) {
    case ICP_OP_QUERY: answer_query(so, m, h, sender); break;
    case ICP_OP_HIT:
    case ICP_OP_MISS: take_answer(h, sender); break;
    default: count_other_answer(h, sender); break;
    }
}

}  // namespace quib::icp

using namespace quib::icp;

extern "C" {

void send_icp_op(int so, struct sockaddr_in *sa, int op, uint32_t reqnum, const char *url) {
    if (!sa) return;
    send_message(so, *sa, build_message(static_cast<uint8_t>(op), reqnum, url ? url : ""));
}

void send_icp_op_err(int so, struct sockaddr_in *sa, uint32_t reqnum) {
    if (!sa) return;
    send_message(so, *sa, build_message(ICP_OP_ERR, reqnum, {}));
}

void process_icp_msg(int so, const char *msg, int len, struct sockaddr_in *sender) {
    if (!msg || !sender || len <= 0) return;
    const std::string_view m(msg, static_cast<size_t>(len));
    header h;
    switch (parse_header(m, h)) {
    case parse_status::too_short:
        // Not even a header: there is no request number to answer with.
        if (opcode_name(static_cast<uint8_t>(m[0])))
            my_xlog(LOG_INFO | LOG_DBG, "process_icp_msg(): %s wrong len.\n",
                    opcode_name(static_cast<uint8_t>(m[0])));
        return;
    case parse_status::unknown_op:
        return;
    case parse_status::wrong_length:
        my_xlog(LOG_INFO | LOG_DBG, "process_icp_msg(): %s wrong len.\n", opcode_name(h.opcode));
        if (h.opcode == ICP_OP_QUERY || h.opcode == ICP_OP_HIT || h.opcode == ICP_OP_MISS)
            send_icp_op_err(so, sender, h.reqnum);
        return;
    case parse_status::ok:
        break;
    }
    switch (h.opcode) {
    case ICP_OP_QUERY: answer_query(so, m, h, *sender); break;
    case ICP_OP_HIT:
    case ICP_OP_MISS: take_answer(h, *sender); break;
    default: count_other_answer(h, *sender); break;
    }
}

void icp_job_handler(void *job) {
    auto *j = static_cast<icp_job *>(job);
    if (!j) return;
    quib::ConfigPin answer;  // one configuration for the whole answer
    if (j->buf && j->len > 0 && static_cast<size_t>(j->len) <= quib::icp::kMaxMessage) {
        if (j->sa6.sin6_family == AF_INET6) quib::icp::process_icp_msg6(j->icp_so, j->buf, j->len, j->sa6);
        else process_icp_msg(j->icp_so, j->buf, j->len, &j->sa);
    }
    xfree(j->buf);
    xfree(j);
}

}  // extern "C"
