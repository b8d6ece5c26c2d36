// The server's own DNS client: one UDP query for the address records of a
// name, sent to the configured name servers, re-sent with growing waits, and
// its answer kept in the DNS cache.
#include "dns/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dns/aaaa_cache.h"
#include "dns/dns_cache.h"
#include "dns/dns_wire.h"
#include "dns/domain_name.h"
#include "dns/settings_view.h"
#include "quib/log.h"
#include "quib/util.h"
#include "util/raii.h"
#include "config/current.h"

namespace quib::dns {
namespace {

constexpr size_t kNameBuffer = 256;   // the longest name a request may carry, and its end
constexpr int kMaxServers = MAX_NAMESERVERS;

std::mutex policy_lock;
RetryPolicy the_policy;

using Clock = std::chrono::steady_clock;

// A random identifier, so that an off-path sender cannot guess it.
uint16_t random_query_id() {
    uint16_t id;
    if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
    static thread_local std::mt19937 fallback{std::random_device{}()};
    return static_cast<uint16_t>(fallback());
}

// Under config_lock as before: at shutdown the lock is held for good, which
// stops the resolver here while exit() runs.
std::vector<sockaddr_in> configured_servers() {
    quib::ReadGuard lock(config_lock);
    const quib::Configuration &c = quib::cfg();
    int n = std::clamp(c.ns_configured, 0, kMaxServers);
    return {c.ns_sa, c.ns_sa + n};
}

bool sent_from_server(const sockaddr_in &from, const std::vector<sockaddr_in> &servers) {
    for (const sockaddr_in &s : servers)
        if (from.sin_addr.s_addr == s.sin_addr.s_addr && from.sin_port == s.sin_port) return true;
    return false;
}

bool send_one(int so, std::span<const uint8_t> query, const sockaddr_in &server) {
    ssize_t r = sendto(so, query.data(), query.size(), 0,
                       reinterpret_cast<const sockaddr *>(&server), sizeof server);
    if (r != static_cast<ssize_t>(query.size())) {
        my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Can't send to DNS server: %m\n");
        return false;
    }
    my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): DNS rq sent.\n");
    return true;
}

bool readable_within(int so, int msec) {
    pollfd p{so, POLLIN, 0};
    return poll(&p, 1, msec) > 0 && (p.revents & POLLIN);
}

// Sends the query to the first server and, when that one stays silent for a
// moment, to the further ones as well.  False when the first send failed.
bool send_query(int so, std::span<const uint8_t> query, const std::vector<sockaddr_in> &servers,
                const RetryPolicy &policy) {
    if (!send_one(so, query, servers[0])) return false;
    if (servers.size() > 1 && !readable_within(so, policy.next_server_wait_ms)) {
        for (size_t i = 1; i < servers.size(); ++i) send_one(so, query, servers[i]);
    }
    return true;
}

enum class ReadResult { Answer, Timeout, Error, Empty };

// Waits up to msec for an answer to the query from one of the servers asked.
// Datagrams from anyone else, or that do not answer this query, are dropped
// and the wait goes on until its end.
ReadResult read_answer(int so, int msec, std::span<const uint8_t> query,
                       const std::vector<sockaddr_in> &servers, Answer *answer) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(msec);
    uint8_t buf[kDatagramSize];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ReadResult::Timeout;
        pollfd p{so, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready == 0) return ReadResult::Timeout;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Error;
        }
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        ssize_t got = recvfrom(so, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // An ICMP port-unreachable from a server that is down: the wait
            // goes on, another server may still answer.
            if (errno == ECONNREFUSED) continue;
            return ReadResult::Error;
        }
        if (fromlen < sizeof from || from.sin_family != AF_INET || !sent_from_server(from, servers)) {
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Ignored DNS datagram from %s:%d\n", text,
                    ntohs(from.sin_port));
            continue;
        }
        if (got == 0) return ReadResult::Empty;
        my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): got %d bytes answer\n", static_cast<int>(got));
        *answer = parse_a_answer({buf, static_cast<size_t>(got)}, query);
        if (answer->verdict != Verdict::NotOurs) return ReadResult::Answer;
        my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Ignored DNS answer: qid(%x)<->aid(%x), flags:%x\n",
                (query[0] << 8) | query[1], answer->id, answer->flags);
    }
}

// Puts the addresses of a fresh answer into the cache under name.
void cache_answer(const char *name, const std::vector<uint32_t> &addresses) {
    const int n = static_cast<int>(addresses.size());
    XPtr<dns_item> items(static_cast<dns_item *>(xmalloc(static_cast<int>(sizeof(dns_item)) * n,
                                                         "my_gethostbyname(): dns items")));
    size_t name_len = std::strlen(name);
    XPtr<char> name_copy(static_cast<char *>(xmalloc(static_cast<int>(name_len + 1), "my_gethostbyname(): name")));
    if (!items || !name_copy) return;
    time_t now = server_time(nullptr);
    for (int i = 0; i < n; ++i) items.get()[i] = dns_item{now, 1, addresses[static_cast<size_t>(i)]};
    std::memcpy(name_copy.get(), name, name_len + 1);
    my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Put %d answers in dns_cache\n", n);
    if (lookup_dns_cache(name_copy.get(), items.get(), n) == 0) {
        items.release();
        name_copy.release();
        my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Done...\n");
    }
}

// Asks the servers for the records of qtype of name; an answer whose
// verdict is Addresses, or none.
bool ask_servers(const char *name, uint16_t qtype, Answer *out) {
    std::vector<sockaddr_in> servers = configured_servers();
    if (servers.empty()) return false;
    const RetryPolicy policy = retry_policy();

    Fd so(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!so.valid()) {
        my_xlog(LOG_SEVERE | LOG_DNS, "my_gethostbyname(): Can't create DNS socket: %m\n");
        return false;
    }
    uint8_t query_buf[kDatagramSize];
    size_t qlen = build_a_query(random_query_id(), name, query_buf, qtype);
    if (qlen == 0) return false;
    std::span<const uint8_t> query(query_buf, qlen);

    if (!send_query(so.get(), query, servers, policy)) return false;
    int wait_ms = policy.first_wait_ms;
    int tries = policy.tries;
    while (true) {
        Answer answer;
        ReadResult r = read_answer(so.get(), wait_ms, query, servers, &answer);
        wait_ms = std::min(wait_ms * 2, policy.max_wait_ms);
        switch (r) {
        case ReadResult::Timeout:
            errno = ETIMEDOUT;
            my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Timeout reading DNS answer: %m\n");
            if (--tries <= 0) return false;
            if (!send_query(so.get(), query, servers, policy)) return false;
            continue;
        case ReadResult::Error:
            my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Error reading DNS answer: %m\n");
            return false;
        case ReadResult::Empty:
            my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Emty DNS answer\n");
            return false;
        case ReadResult::Answer:
            break;
        }
        switch (answer.verdict) {
        case Verdict::Failed:
            my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Failed DNS answer: qid(%x)<->aid(%x), flags:%x\n",
                    (query[0] << 8) | query[1], answer.id, answer.flags);
            return false;
        case Verdict::NoAddress:
        case Verdict::NotOurs:
            // The server has answered that the name has no address: asking
            // again would only get the same answer.
            my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): got 0 answers.\n");
            return false;
        case Verdict::Addresses:
            *out = std::move(answer);
            return true;
        }
    }
}

// Asks the servers for name; the first address of the answer, or 0.
uint32_t query_servers(const char *name) {
    Answer answer;
    if (!ask_servers(name, kTypeA, &answer) || answer.addresses.empty()) return 0;
    cache_answer(name, answer.addresses);
    return answer.addresses.front();
}

}  // namespace

bool name_servers_configured() {
    quib::ReadGuard lock(config_lock);
    return quib::cfg().ns_configured > 0;
}

void set_retry_policy(const RetryPolicy &policy) {
    std::lock_guard guard(policy_lock);
    the_policy = policy;
}

RetryPolicy retry_policy() {
    std::lock_guard guard(policy_lock);
    return the_policy;
}

bool query_aaaa(const char *name, in6_addr *out) {
    if (!name || !*name) return false;
    std::string key(name);
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!key.empty() && key.back() == '.') key.pop_back();
    if (key.size() >= kNameBuffer || !valid_query_name(key)) return false;
    const time_t now = server_time(nullptr);
    if (lookup_aaaa_cache(key, now, out)) return true;
    try {
        Answer answer;
        if (!ask_servers(key.c_str(), kTypeAaaa, &answer) || answer.addresses6.empty()) return false;
        std::memcpy(out, answer.addresses6.front().data(), sizeof *out);
        store_aaaa_cache(key, now, *out);
        return true;
    } catch (...) {
        my_xlog(LOG_SEVERE | LOG_DNS, "my_gethostbyname(): No memory for the DNS query.\n");
        return false;
    }
}

}  // namespace quib::dns

extern "C" uint32_t my_gethostbyname(const char *name) {
    using namespace quib::dns;
    if (!name || !*name) return 0;
    size_t len = std::strlen(name);
    if (len >= kNameBuffer) {
        // Cutting the name would ask for another host.
        my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Name too long: %.255s...\n", name);
        return 0;
    }
    char buf[kNameBuffer];
    for (size_t i = 0; i <= len; ++i) buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    if (len > 0 && buf[len - 1] == '.') buf[--len] = '\0';
    if (!valid_query_name({buf, len})) {
        my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Bad host name: %s\n", buf);
        return 0;
    }
    if (uint32_t hit = lookup_dns_cache(buf, nullptr, 0)) return hit;

    const char *domain = domain_name();
    if (!std::strchr(buf, '.') && domain[0]) {
        size_t dlen = std::strlen(domain);
        if (len + dlen < kNameBuffer) {
            std::memcpy(buf + len, domain, dlen + 1);
            len += dlen;
            if (!valid_query_name({buf, len})) return 0;
            if (uint32_t hit = lookup_dns_cache(buf, nullptr, 0)) return hit;
        }
    }
    try {
        return query_servers(buf);
    } catch (...) {
        my_xlog(LOG_SEVERE | LOG_DNS, "my_gethostbyname(): No memory for the DNS query.\n");
        return 0;
    }
}
