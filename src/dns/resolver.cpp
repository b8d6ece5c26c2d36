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
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dns/aaaa_cache.h"
#include "dns/dns_cache.h"
#include "dns/dns_wire.h"
#include "dns/domain_name.h"
#include "dns/settings_view.h"
#include "dns/shared_lookup.h"
#include "quib/log.h"
#include "quib/util.h"
#include "util/raii.h"
#include "config/current.h"

namespace quib::dns {
namespace {

constexpr size_t kNameBuffer = 256;   // the longest name a request may carry, and its end
constexpr int kMaxServers = MAX_NAMESERVERS;

// How queries are retried: set by the configuration cycle (and tests),
// read by every query.
struct Policy {
    quib::Mutex lock{quib::LockRank::dns_policy};
    RetryPolicy value;  // under lock
};
constinit Policy the_policy;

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


// The lookup this thread is in: every wait of it, across the servers and
// both record types, ends by this point.
thread_local Clock::time_point lookup_deadline{};
thread_local int lookup_depth = 0;

int ms_until(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// One connected socket per server, so that the kernel's "port unreachable"
// names the server that is down.
struct ServerSocket {
    Fd so;
    bool sent = false;   // asked in this round
    bool dead = false;   // refused: not asked again in this lookup
};

bool send_one(ServerSocket &s, std::span<const uint8_t> query) {
    const ssize_t r = send(s.so.get(), query.data(), query.size(), MSG_NOSIGNAL);
    if (r != static_cast<ssize_t>(query.size())) {
        my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Can't send to DNS server: %m\n");
        if (errno == ECONNREFUSED || errno == ENETUNREACH || errno == EHOSTUNREACH) s.dead = true;
        return false;
    }
    s.sent = true;
    my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): DNS rq sent.\n");
    return true;
}

// Asks the next server not asked yet in this round that is not down; false
// when there is none.
bool ask_next(std::vector<ServerSocket> &servers, std::span<const uint8_t> query) {
    for (ServerSocket &s : servers)
        if (!s.sent && !s.dead && send_one(s, query)) return true;
    return false;
}

bool all_dead(const std::vector<ServerSocket> &servers) {
    for (const ServerSocket &s : servers)
        if (!s.dead) return false;
    return true;
}

enum class ReadResult { Answer, Timeout, Error, Empty, Refused };

// Waits up to msec for an answer to the query from one of the servers.
// A server that answers "port unreachable" is marked down and Refused comes
// back at once, so that the next one is asked without waiting.
ReadResult read_answer(std::vector<ServerSocket> &servers, int msec, std::span<const uint8_t> query,
                       Answer *answer) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(msec);
    uint8_t buf[kDatagramSize];
    std::vector<pollfd> fds;
    while (true) {
        const int left = ms_until(deadline);
        if (left <= 0) return ReadResult::Timeout;
        fds.clear();
        for (const ServerSocket &s : servers) fds.push_back({s.dead ? -1 : s.so.get(), POLLIN, 0});
        const int ready = poll(fds.data(), fds.size(), left);
        if (ready == 0) return ReadResult::Timeout;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Error;
        }
        for (size_t i = 0; i < servers.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
            const ssize_t got = recv(servers[i].so.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                if (errno == ECONNREFUSED) {
                    my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): DNS server refused: %m\n");
                    servers[i].dead = true;
                    return ReadResult::Refused;
                }
                return ReadResult::Error;
            }
            if (got == 0) return ReadResult::Empty;
            my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): got %d bytes answer\n", static_cast<int>(got));
            *answer = parse_a_answer({buf, static_cast<size_t>(got)}, query);
            if (answer->verdict != Verdict::NotOurs) return ReadResult::Answer;
            my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Ignored DNS answer: qid(%x)<->aid(%x), flags:%x\n",
                    (query[0] << 8) | query[1], answer->id, answer->flags);
        }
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

// When this thread's lookup must end: its scope's deadline, or dns_timeout
// from now.
Clock::time_point current_deadline() {
    const Clock::time_point from_now = Clock::now() + std::chrono::seconds(quib::cfg().dns_timeout);
    if (lookup_depth == 0) return from_now;
    // The scope's time starts with its first lookup.
    if (lookup_deadline == Clock::time_point{}) lookup_deadline = from_now;
    return lookup_deadline;
}

// Asks the servers for the records of qtype of name; an answer whose
// verdict is Addresses, or none.  Every wait ends by the lookup's deadline.
bool ask_servers(const char *name, uint16_t qtype, Answer *out) {
    std::vector<sockaddr_in> addresses = configured_servers();
    if (addresses.empty()) return false;
    const RetryPolicy policy = retry_policy();
    const Clock::time_point deadline = current_deadline();

    std::vector<ServerSocket> servers(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        servers[i].so.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!servers[i].so.valid()) {
            my_xlog(LOG_SEVERE | LOG_DNS, "my_gethostbyname(): Can't create DNS socket: %m\n");
            return false;
        }
        if (connect(servers[i].so.get(), reinterpret_cast<const sockaddr *>(&addresses[i]), sizeof addresses[i]) != 0)
            servers[i].dead = true;
    }
    uint8_t query_buf[kDatagramSize];
    size_t qlen = build_a_query(random_query_id(), name, query_buf, qtype);
    if (qlen == 0) return false;
    std::span<const uint8_t> query(query_buf, qlen);

    if (ms_until(deadline) <= 0 || !ask_next(servers, query)) return false;
    int wait_ms = policy.first_wait_ms;
    int tries = policy.tries;
    while (true) {
        if (ms_until(deadline) <= 0) {
            my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): No DNS answer within dns_timeout.\n");
            return false;
        }
        // Further servers are asked as well when the ones asked stay silent
        // for a moment.
        bool unasked = false;
        for (const ServerSocket &s : servers) unasked = unasked || (!s.sent && !s.dead);
        const int wait = std::min(unasked ? policy.next_server_wait_ms : wait_ms, ms_until(deadline));
        Answer answer;
        const ReadResult r = read_answer(servers, wait, query, &answer);
        switch (r) {
        case ReadResult::Refused:
            if (all_dead(servers)) return false;
            ask_next(servers, query);
            continue;
        case ReadResult::Timeout:
            if (unasked) {
                while (ask_next(servers, query)) {
                }
                continue;
            }
            wait_ms = std::min(wait_ms * 2, policy.max_wait_ms);
            errno = ETIMEDOUT;
            my_xlog(LOG_DBG | LOG_DNS, "my_gethostbyname(): Timeout reading DNS answer: %m\n");
            if (--tries <= 0) return false;
            // The next round asks every server that is not down again.
            for (ServerSocket &s : servers) s.sent = false;
            if (!ask_next(servers, query)) return false;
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
    const LookupResult r = shared_lookup(std::string("A ") + name, quib::cfg().dns_negative_ttl,
                                         current_deadline(), [name] {
        LookupResult found;
        Answer answer;
        if (!ask_servers(name, kTypeA, &answer) || answer.addresses.empty()) return found;
        cache_answer(name, answer.addresses);
        found.found = true;
        std::memcpy(found.address, &answer.addresses.front(), 4);
        return found;
    });
    if (!r.found) return 0;
    // A lookup shared with another request: the cache rotates its addresses.
    uint32_t address;
    std::memcpy(&address, r.address, 4);
    return address;
}

}  // namespace

LookupScope::LookupScope() {
    if (lookup_depth++ == 0) lookup_deadline = Clock::time_point{};
}

LookupScope::~LookupScope() { --lookup_depth; }

bool name_servers_configured() {
    quib::ReadGuard lock(config_lock);
    return quib::cfg().ns_configured > 0;
}

void set_retry_policy(const RetryPolicy &policy) {
    quib::MutexGuard guard(the_policy.lock);
    the_policy.value = policy;
}

RetryPolicy retry_policy() {
    quib::MutexGuard guard(the_policy.lock);
    return the_policy.value;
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
        const LookupResult r = shared_lookup("AAAA " + key, quib::cfg().dns_negative_ttl, current_deadline(), [&] {
            LookupResult found;
            Answer answer;
            if (!ask_servers(key.c_str(), kTypeAaaa, &answer) || answer.addresses6.empty()) return found;
            found.found = true;
            in6_addr address;
            std::memcpy(&address, answer.addresses6.front().data(), sizeof address);
            std::memcpy(found.address, &address, sizeof address);
            store_aaaa_cache(key, now, address);
            return found;
        });
        if (!r.found) return false;
        std::memcpy(out, r.address, sizeof *out);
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
