// The DNS client against a real dnsmasq and against small scripted UDP
// servers on this process's own loopback addresses.
// The configuration value's records carry the PCRE2 POSIX wrapper's regex_t,
// which cannot share a translation unit with <regex.h>: keep GoogleTest
// from including it.
#ifndef GTEST_HAS_POSIX_RE
#define GTEST_HAS_POSIX_RE 0
#endif
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_cache.h"
#include "dns/domain_name.h"
#include "dns/resolver.h"
#include "dns_test_bytes.h"
#include "quib/dns.h"
#include "util/raii.h"

#include "config/configuration.h"

using namespace dns_test;
using namespace quib::dns;
using Clock = std::chrono::steady_clock;

namespace {

// Name servers always use port 53, so every test process gets loopback
// addresses of its own, derived from its pid.
in_addr_t process_address(int block) {
    unsigned pid = static_cast<unsigned>(getpid());
    // The address is 127.(block + k).b.c. Pid 70000 gives k = 1, b = 280 % 256 = 24 and c = 1, so
    // block 64 yields 127.65.24.1. Since c stays within 1 to 250, the last byte is neither 0 nor
    // 255, and pids below 4,096,000 do not collide.
    unsigned k = (pid / 64000) % 64;
    unsigned b = (pid / 250) % 256;
    unsigned c = 1 + pid % 250;
    return htonl((127u << 24) | ((block + k) << 16) | (b << 8) | c);
}
// k is at most 63, so this range covers second bytes 64 to 127 and the next one 128 to 191. The
// two addresses of any processes therefore never coincide.
in_addr_t main_address() { return process_address(64); }
in_addr_t other_address() { return process_address(128); }

// The address comes in network byte order, as process_address and inet_addr return it; the port
// comes in host order and is converted here.
sockaddr_in endpoint(in_addr_t a, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = a;
    sa.sin_port = htons(port);
    return sa;
}

std::string dotted(in_addr_t a) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

struct Datagram {
    Bytes bytes;
    sockaddr_in from;
};

// The constructor reports nothing by itself: a failed socket or bind only shows in ok(), which the
// tests assert before they rely on the socket. Port 0 lets the kernel pick a free port.
class UdpSocket {
public:
    UdpSocket(in_addr_t a, uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        int one = 1;
        setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = endpoint(a, port);
        bound_ = bind(fd_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    bool ok() const { return fd_.valid() && bound_; }
    // Nothing within msec milliseconds and a failed call both give an empty result. Loops of the
    // form "while receive" therefore end at the first quiet spell, and their time-out has to be
    // longer than the gap between two expected queries.
    std::optional<Datagram> receive(int msec) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, msec) <= 0) return std::nullopt;
        // The buffer takes up to 600 bytes; recvfrom cuts off the rest of a longer datagram. The
        // size is then reduced to what arrived, so queries can be compared byte for byte.
        Datagram d{Bytes(600), {}};
        socklen_t len = sizeof d.from;
        ssize_t n = recvfrom(fd_.get(), d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr *>(&d.from), &len);
        if (n < 0) return std::nullopt;
        d.bytes.resize(static_cast<size_t>(n));
        return d;
    }
    // The datagram leaves from the address and port this socket is bound to. The forgery test
    // depends on that to send otherwise good answers from the wrong place.
    void send(const Bytes &b, const sockaddr_in &to) {
        sendto(fd_.get(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
private:
    quib::Fd fd_;
    bool bound_ = false;
};

// A question that arrives at a scripted server, turned back into a query we
// can answer: the same identifier and question bytes.
Bytes genuine_answer(const Bytes &query, const char *address) {
    return response(query, 1, a_record(address));
}

// The order of the list is the order of the configured servers, which the test with two servers
// relies on. Setting the count to 0, as the fixtures do afterwards, turns the list off again.
void use_name_servers(std::initializer_list<in_addr_t> servers) {
    int n = 0;
    for (in_addr_t a : servers) quib::building().ns_sa[n++] = endpoint(a, 53);
    quib::building().ns_configured = n;
}

// The waits are short to keep the tests quick, but several tests compare them with time limits of
// their own: 250 ms must stay below first_wait_ms, and the listeners' time-outs must outlast the
// waits.
RetryPolicy quick_policy(int first_ms = 300, int max_ms = 1200, int tries = 3) {
    RetryPolicy p;
    p.first_wait_ms = first_ms;
    p.max_wait_ms = max_ms;
    p.tries = tries;
    p.next_server_wait_ms = 50;
    return p;
}

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// dnsmasq on port 53 of this process's main address, answering for test.lan
// from a hosts file.
class Dnsmasq {
public:
    // The order matters: the directory and the finished hosts file have to exist, closed and
    // readable, before start() launches the server that loads them.
    Dnsmasq() {
        // mkdtemp writes the generated name into its argument, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/quib-dns-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // dnsmasq drops to its own user and must still read the hosts file.
        chmod(dir_.c_str(), 0755);
        std::ofstream hosts(dir_ + "/hosts");
        // A name on several lines gets several addresses: multi has three and busy has two, which
        // the cycling and the concurrency tests count on.
        hosts << "10.9.8.7 one.test.lan\n"
                 "10.20.0.1 multi.test.lan\n10.20.0.2 multi.test.lan\n10.20.0.3 multi.test.lan\n"
                 "10.9.8.8 cached.test.lan\n10.9.8.9 qualify.test.lan\n10.9.8.10 target.test.lan\n10.9.8.11 gone.test.lan\n"
                 "10.30.0.1 busy.test.lan\n10.30.0.2 busy.test.lan\n";
        hosts.close();
        chmod((dir_ + "/hosts").c_str(), 0644);
        start();
    }
    // The server is stopped before its directory goes, since it keeps its log there. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    ~Dnsmasq() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void start() {
        // With -k the server stays in the foreground, so the forked pid is the server itself and
        // stop() reaches it. --no-resolv and --local keep test.lan questions from going to another
        // server: an unknown name is answered at once.
        std::vector<std::string> args = {
            "dnsmasq", "-k", "--no-resolv", "--no-hosts", "--addn-hosts=" + dir_ + "/hosts",
            "--listen-address=" + dotted(main_address()), "--port=53", "--bind-interfaces",
            "--local=/test.lan/", "--host-record=v6.test.lan,::1", "--cname=alias.test.lan,target.test.lan",
            "--pid-file=", "--log-facility=" + dir_ + "/log"};
        pid_ = fork();
        if (pid_ == 0) {
            // The pointers refer to the child's own copy of args and stay valid until execvp
            // replaces the process; the list must end with a null pointer.
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("dnsmasq", argv.data());
            // Reached only if execvp fails. _exit skips the exit handlers and buffered output the
            // child inherited from the test process; the parent notices the failure because no
            // probe is answered.
            _exit(127);
        }
        ready_ = wait_until_answering();
    }
    void stop() {
        // A failed fork leaves -1 and a stopped server is set back to -1. Passing that to kill
        // would signal every process it may reach, so this check must come first.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Waiting reaps the child and makes sure it is gone before the caller goes on, so the next
        // test can bind the same address and port.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool ready() const { return ready_; }
private:
    // Any reply counts, whatever it contains. The query is sent again on each round because a
    // datagram sent before the server listens is lost; 100 rounds of 50 ms give it about five
    // seconds.
    bool wait_until_answering() {
        UdpSocket probe(htonl(INADDR_LOOPBACK), 0);
        Bytes q = make_query(0x4242, "one.test.lan");
        sockaddr_in server = endpoint(main_address(), 53);
        for (int i = 0; i < 100; ++i) {
            probe.send(q, server);
            if (probe.receive(50)) return true;
        }
        return false;
    }
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Each test gets a new fixture and so a new server, but nothing here empties the resolver's cache.
// The tests therefore look up different names, and a new test that expects a query needs a name of
// its own.
class DnsmasqResolver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dnsmasq_.ready()) << "dnsmasq did not start on " << dotted(main_address());
        use_name_servers({main_address()});
        set_retry_policy(quick_policy());
    }
    void TearDown() override {
        quib::building().ns_configured = 0;
        init_domain_name_from("", nullptr, nullptr);
    }
    Dnsmasq dnsmasq_;
};

}  // namespace

TEST_F(DnsmasqResolver, ResolvesAnAddressRecord) {
    sockaddr_in sa{};
    // The port is set before the call to show that str_to_sa fills in family and address and
    // leaves the port alone.
    sa.sin_port = htons(8080);
    ASSERT_EQ(str_to_sa("one.test.lan", &sa), 0);
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("10.9.8.7"));
    EXPECT_EQ(sa.sin_port, htons(8080));
    // Through a CNAME the address record of its target is taken.
    EXPECT_EQ(my_gethostbyname("alias.test.lan"), inet_addr("10.9.8.10"));
}

TEST_F(DnsmasqResolver, CyclesThroughSeveralAddresses) {
    const std::set<uint32_t> all = {inet_addr("10.20.0.1"), inet_addr("10.20.0.2"), inet_addr("10.20.0.3")};
    // The first lookup goes to the server, whose order of records is not fixed, so only membership
    // is checked. The six that follow come from the cache: the first three must cover all
    // addresses, and the next three must repeat them in the same order.
    uint32_t fresh = my_gethostbyname("multi.test.lan");
    EXPECT_TRUE(all.count(fresh));
    std::vector<uint32_t> hits;
    for (int i = 0; i < 6; ++i) hits.push_back(my_gethostbyname("multi.test.lan"));
    EXPECT_EQ(std::set<uint32_t>(hits.begin(), hits.begin() + 3), all);
    EXPECT_EQ(std::vector<uint32_t>(hits.begin() + 3, hits.end()), std::vector<uint32_t>(hits.begin(), hits.begin() + 3));
}

TEST_F(DnsmasqResolver, CacheAnswersWithoutAskingAgain) {
    ASSERT_EQ(my_gethostbyname("cached.test.lan."), inet_addr("10.9.8.8"));
    dnsmasq_.stop();
    // Two tries of 100 ms keep the final lookup, which has no server left to answer it, down to a
    // fraction of a second.
    set_retry_policy(quick_policy(100, 100, 2));
    // The same name, with or without its final dot, in any case.
    EXPECT_EQ(my_gethostbyname("CACHED.test.lan"), inet_addr("10.9.8.8"));
    EXPECT_EQ(my_gethostbyname("cached.test.lan."), inet_addr("10.9.8.8"));
    // Nobody is there to ask any more.
    EXPECT_EQ(my_gethostbyname("gone.test.lan"), 0u);
}

TEST_F(DnsmasqResolver, NamesWithoutAddressFailAtOnce) {
    // The first name does not exist; the second exists but has only an IPv6 address. Both must
    // fail on the server's first reply. The first wait is 300 ms, so a lookup that waited for a
    // second try could not finish within 250 ms.
    for (const char *name : {"missing.test.lan", "v6.test.lan"}) {
        auto start = Clock::now();
        sockaddr_in sa{};
        EXPECT_EQ(str_to_sa(name, &sa), 1) << name;
        EXPECT_LT(elapsed_ms(start), 250) << name << " was asked more than once";
    }
}

TEST_F(DnsmasqResolver, BareNameIsQualifiedWithTheDomain) {
    init_domain_name_from("proxy.test.lan", nullptr, nullptr);
    EXPECT_EQ(my_gethostbyname("qualify"), inet_addr("10.9.8.9"));
    std::string full = "qualify.test.lan";
    // Looking in the cache directly shows that the entry is stored under the qualified name, not
    // under the bare one that was asked for.
    EXPECT_EQ(lookup_dns_cache(full.data(), nullptr, 0), inet_addr("10.9.8.9"));
}

TEST_F(DnsmasqResolver, ConcurrentLookupsOfOneNameKeepOneEntry) {
    const std::set<uint32_t> all = {inet_addr("10.30.0.1"), inet_addr("10.30.0.2")};
    constexpr int kThreads = 8;
    // The vector has its full size before the threads start and each thread writes only its own
    // slot, so no lock is needed; the join comes before the reading.
    std::vector<uint32_t> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&got, i] { got[static_cast<size_t>(i)] = my_gethostbyname("busy.test.lan"); });
    for (std::thread &t : threads) t.join();
    for (uint32_t a : got) EXPECT_TRUE(all.count(a));
    // Whichever answer was cached first, one entry hands out both addresses.
    uint32_t first = my_gethostbyname("busy.test.lan");
    uint32_t second = my_gethostbyname("busy.test.lan");
    EXPECT_NE(first, second);
    EXPECT_EQ(my_gethostbyname("busy.test.lan"), first);
}

class ScriptedServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok()) << "cannot bind " << dotted(main_address()) << ":53";
        use_name_servers({main_address()});
        set_retry_policy(quick_policy());
    }
    void TearDown() override { quib::building().ns_configured = 0; }
    // Bound when the fixture is built, before SetUp checks it. Queries wait in the socket's queue,
    // so one sent before a test calls receive is still seen.
    UdpSocket server_{main_address(), 53};
};

TEST_F(ScriptedServer, SilentServerIsAskedAgainUntilTheTriesAreUsed) {
    set_retry_policy(quick_policy(100, 200, 3));
    std::vector<Bytes> queries;
    std::thread listener([&] {
        while (auto d = server_.receive(400)) queries.push_back(d->bytes);
    });
    auto start = Clock::now();
    EXPECT_EQ(my_gethostbyname("silent.test.lan"), 0u);
    long waited = elapsed_ms(start);
    listener.join();
    // The three tries wait 100, 200 and 200 ms, the last two held at the maximum; 20 ms are
    // allowed for timer inaccuracy. The listener's 400 ms outlast each of these waits, so it does
    // not stop between two queries.
    EXPECT_GE(waited, 100 + 200 + 200 - 20);
    EXPECT_LT(waited, 1500);
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[1], queries[0]);
    EXPECT_EQ(queries[2], queries[0]);
}

TEST_F(ScriptedServer, ForgedAnswersAreIgnored) {
    UdpSocket other_port(main_address(), 0);
    UdpSocket other_host(other_address(), 53);
    ASSERT_TRUE(other_port.ok() && other_host.ok());
    struct Forgery {
        const char *what;
        std::function<void(const Datagram &)> send;
    };
    // Each entry spoils one property of an otherwise acceptable answer. The flags 0x0100 lack the
    // response bit 0x8000, and 11 bytes are one short of the fixed DNS header of 12.
    const Forgery forgeries[] = {
        {"wrong identifier", [&](const Datagram &q) {
             Bytes b = genuine_answer(q.bytes, "10.66.0.1");
             b[0] ^= 0x55;
             server_.send(b, q.from);
         }},
        {"wrong question", [&](const Datagram &q) {
             Bytes other = make_query(0, "evil.test.lan");
             // The identifier of the real query is copied over, so the question alone is wrong.
             other[0] = q.bytes[0];
             other[1] = q.bytes[1];
             server_.send(genuine_answer(other, "10.66.0.2"), q.from);
         }},
        {"from another port", [&](const Datagram &q) { other_port.send(genuine_answer(q.bytes, "10.66.0.3"), q.from); }},
        {"from another address", [&](const Datagram &q) { other_host.send(genuine_answer(q.bytes, "10.66.0.4"), q.from); }},
        {"not a response", [&](const Datagram &q) { server_.send(response(q.bytes, 1, a_record("10.66.0.5"), 0x0100), q.from); }},
        {"too short", [&](const Datagram &q) { server_.send(Bytes(q.bytes.begin(), q.bytes.begin() + 11), q.from); }},
    };
    int n = 0;
    for (const Forgery &f : forgeries) {
        // Every round needs a new name, or the answer cached in the round before would be returned
        // without a query.
        std::string name = "forged" + std::to_string(n++) + ".test.lan";
        std::thread responder([&] {
            auto q = server_.receive(2000);
            if (!q) return;
            // The forgery goes first and the genuine answer follows 30 ms later, well within the
            // first wait of 300 ms. The address returned tells which one was taken: 10.66.0.x
            // would be a forgery.
            f.send(*q);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            server_.send(genuine_answer(q->bytes, "10.55.0.1"), q->from);
        });
        EXPECT_EQ(my_gethostbyname(name.c_str()), inet_addr("10.55.0.1")) << f.what;
        responder.join();
    }

    // Forgeries alone never make an answer: the lookup runs into its time-out.
    set_retry_policy(quick_policy(100, 100, 2));
    std::thread forger([&] {
        while (auto q = server_.receive(600)) other_port.send(genuine_answer(q->bytes, "10.66.0.9"), q->from);
    });
    EXPECT_EQ(my_gethostbyname("forged-only.test.lan"), 0u);
    forger.join();
}

TEST_F(ScriptedServer, ErrorCodeEndsTheLookup) {
    int queries = 0;
    std::thread responder([&] {
        while (auto q = server_.receive(300)) {
            ++queries;
            server_.send(response(q->bytes, 0, {}, 0x8182), q->from);   // SERVFAIL
        }
    });
    EXPECT_EQ(my_gethostbyname("servfail.test.lan"), 0u);
    responder.join();
    // The policy allows three tries, so a single query shows that the error code ended the lookup
    // and not the lack of time.
    EXPECT_EQ(queries, 1);
}

TEST_F(ScriptedServer, FurtherServersAreAskedWhenTheFirstIsSilent) {
    UdpSocket second(other_address(), 53);
    ASSERT_TRUE(second.ok());
    use_name_servers({main_address(), other_address()});
    int first_got = 0;
    std::thread silent([&] { while (server_.receive(300)) ++first_got; });
    std::thread answering([&] {
        // The second server is asked after next_server_wait_ms, 50 ms, and its answer must end the
        // lookup before the first server's 300 ms are over. That is why the first one counts
        // exactly one query.
        if (auto q = second.receive(2000)) second.send(genuine_answer(q->bytes, "10.77.0.1"), q->from);
    });
    EXPECT_EQ(my_gethostbyname("second.test.lan"), inet_addr("10.77.0.1"));
    silent.join();
    answering.join();
    EXPECT_EQ(first_got, 1);
}

TEST_F(ScriptedServer, AddressesAndBadNamesSendNoQuery) {
    sockaddr_in sa{};
    ASSERT_EQ(str_to_sa("10.1.2.3", &sa), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("10.1.2.3"));
    EXPECT_EQ(sa.sin_family, AF_INET);

    // A DNS label holds at most 63 characters, so 64 is the shortest that must be refused.
    std::string long_label = std::string(64, 'l') + ".test.lan";
    // Grows by nine characters until 29 rounds give 261, and "lan" makes it 264. Each label is
    // short enough; only the whole name is over the DNS limit of 255.
    std::string long_name;
    while (long_name.size() < 256) long_name += "abcdefgh.";
    long_name += "lan";
    for (const char *bad : {"", "0.0.0.0", "a..b.test.lan", ".lead.test.lan", "dots..", long_label.c_str(),
                            long_name.c_str()}) {
        EXPECT_EQ(str_to_sa(bad, &sa), 1) << bad;
    }
    EXPECT_EQ(str_to_sa(nullptr, &sa), 1);
    EXPECT_EQ(my_gethostbyname(nullptr), 0u);
    // One check at the end covers all the calls above, because a query sent by any of them would
    // still be queued on the socket.
    EXPECT_FALSE(server_.receive(100)) << "a query was sent";
}

TEST_F(ScriptedServer, SystemResolverWithoutNameServers) {
    quib::building().ns_configured = 0;
    sockaddr_in sa{};
    ASSERT_EQ(str_to_sa("localhost", &sa), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_FALSE(server_.receive(50)) << "the configured-off name server was asked";
}
