// Group lookup and the access decisions of a request: domain rules, bad
// ports, deny times, refresh patterns, bind rules, local domains and
// networks, neighbour rules and the group's limits.
#include "acl_test_util.h"   // first: it configures GoogleTest

#include <cstring>
#include <thread>

#include "acl/acl_match.h"
#include "acl/decisions.h"
#include "config/groups.h"
#include "debug_log_capture.h"
#include "quib/dns.h"

using acl_test::ConfigTest;
using acl_test::Req;
namespace qa = quib::acl;

namespace {

using Words = std::vector<std::string>;

// Checks which group a request belongs to and what that group's rules then decide, along with the
// rules that apply outside groups. A test builds its configuration through the small helpers or
// from a file, calls sort_networks() before any lookup by address, and then creates a Req from a
// request line and a client address. deny_http_access() takes the group found for the request, or
// finds it itself when given a null pointer. Its host decisions are cached in the group. The
// configuration, host_name and the clock are shared by these tests, which is why the fixture
// restores the host name.
cidr_net *networks(const Words &words) {
    cidr_net *head = nullptr, **tail = &head;
    for (const std::string &w : words) {
        uint32_t address = 0;
        int masklen = 32;
        EXPECT_TRUE(qa::parse_network(w, &address, &masklen)) << w;
        *tail = qa::make_network(address, masklen);
        tail = &(*tail)->next;
    }
    return head;
}

// Walks to the list's null link and hangs the new rule there, so rules keep the order in which
// they are added and an empty list needs no special case. The words of one call form one rule.
void append_rule(dom_rule **list, const Words &words) {
    while (*list) list = &(*list)->next;
    *list = qa::make_dom_rule(words);
}

// Creates the http section on first use. A group given neither allow nor deny keeps a null http
// pointer, and the refusal tests depend on that.
group_rules *http_rules(group *g) {
    if (!g->http) g->http = qa::alloc_record<group_rules>("test http rules");
    return g->http;
}

// A `group` section: its networks, then its http section's statements.
group *add_group(const char *name, const Words &nets) {
    // Networks are set between begin_group() and finish_group(); rules and settings are added by
    // the tests afterwards, on the group returned here. Without networks, a group can be reached
    // only through its networks ACL or by passing it directly.
    group *g = qa::begin_group(name);
    if (!nets.empty()) qa::group_set_networks(g, networks(nets));
    qa::finish_group(g);
    return g;
}
void allow(group *g, const Words &domains) { append_rule(&http_rules(g)->allow, domains); }
void deny(group *g, const Words &domains) { append_rule(&http_rules(g)->deny, domains); }

// host_name is a global buffer that some tests overwrite to change the local domain. It is saved
// once the base fixture is set up and put back before the base fixture is taken down.
class Groups : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::strcpy(saved_host_, host_name);
    }
    void TearDown() override {
        std::strcpy(host_name, saved_host_);
        ConfigTest::TearDown();
    }
    char saved_host_[HOST_NAME_SIZE] = "";
};

// ---- group lookup --------------------------------------------------------

TEST_F(Groups, MostSpecificNetworkWins) {
    group *wide = add_group("wide", {"10.0.0.0/8"});
    group *narrow = add_group("narrow", {"192.168.0.0/16", "10.1.0.0/16"});
    group *host = add_group("host", {"10.1.2.99/32"});
    sort_networks();
    struct Case { const char *client; group *expected; };
    for (const Case c : {Case{"10.1.2.3", narrow}, Case{"10.2.0.1", wide},
                         Case{"10.1.2.99", host}, Case{"192.168.7.7", narrow},
                         Case{"172.16.0.1", nullptr}}) {
        Req rq("GET http://a.net/ HTTP/1.0", {}, c.client);
        // No group has a networks ACL here, so the lookup by request and the lookup by address
        // alone must agree.
        EXPECT_EQ(rq_to_group(rq.get()), c.expected) << c.client;
        EXPECT_EQ(addr_to_group(&rq->client_sa), c.expected) << c.client;
    }
}

TEST_F(Groups, NetworksAclTakesPrecedence) {
    acl("lab src_ip 10.1.0.0/16");
    acl("dmz src_ip 10.1.9.0/24");
    acl("posts method POST");
    group *exact = add_group("exact", {"10.1.2.3/32", "10.1.9.5/32"});
    group *by_acl = add_group("by_acl", {});
    // One ACL that doesn't judge by address is enough to discard the whole list, "lab" included,
    // so networks_acl stays null.
    qa::group_add_networks_acl(by_acl, {"lab", "posts"});   // not an address ACL: dropped
    EXPECT_EQ(by_acl->networks_acl, nullptr);
    qa::group_add_networks_acl(by_acl, {"lab", "!dmz"});    // in the lab, outside the dmz
    sort_networks();

    // The group "exact" lists this very address as a /32, yet the group whose networks ACL matches
    // is chosen first.
    Req lab("GET http://a.net/ HTTP/1.0", {}, "10.1.2.3");
    EXPECT_EQ(rq_to_group(lab.get()), by_acl);
    // Matching a networks ACL to find the group must not leave its name in matched_acl.
    EXPECT_STREQ(lab->matched_acl, "");
    EXPECT_EQ(addr_to_group(&lab->client_sa), exact);   // by address alone
    Req dmz("GET http://a.net/ HTTP/1.0", {}, "10.1.9.5");
    EXPECT_EQ(rq_to_group(dmz.get()), exact);
    Req outside("GET http://a.net/ HTTP/1.0", {}, "10.2.0.1");
    EXPECT_EQ(rq_to_group(outside.get()), nullptr);
}

// ---- deny_http_access ----------------------------------------------------

struct RuleCase {
    // The allow and deny words each become one rule of a fresh group. An empty deny list means
    // that no deny rule is added.
    Words allow, deny;
    const char *url;
    int expected;
};

TEST_F(Groups, DomainRules) {
    // The longer matching domain wins: for x.a.net, deny x.a.net (7 characters) beats allow a.net
    // (5), and the reverse holds when the two are swapped. Equal matches are refused, "*" loses to
    // any named domain, and a host that matches neither list is refused.
    for (const RuleCase &c : {
             RuleCase{{"a.net"}, {"x.a.net"}, "http://x.a.net/", ACCESS_DENIED},
             RuleCase{{"a.net"}, {"x.a.net"}, "http://y.a.net/", ACCESS_ALLOWED},
             RuleCase{{"x.a.net"}, {"a.net"}, "http://x.a.net/", ACCESS_ALLOWED},
             RuleCase{{"x.a.net"}, {"a.net"}, "http://y.a.net/", ACCESS_DENIED},
             RuleCase{{"a.net"}, {"a.net"}, "http://a.net/", ACCESS_DENIED},
             RuleCase{{"a.net"}, {}, "http://b.net/", ACCESS_DENIED},     // neither matches
             RuleCase{{"*"}, {}, "http://b.net/", ACCESS_ALLOWED},
             RuleCase{{"*"}, {"b.net"}, "http://b.net/", ACCESS_DENIED},
             RuleCase{{"b.net"}, {"*"}, "http://b.net/", ACCESS_ALLOWED},
             RuleCase{{"*"}, {"*"}, "http://b.net/", ACCESS_DENIED}}) {
        reset_config();
        group *g = add_group("g", {"10.0.0.0/8"});
        allow(g, c.allow);
        if (!c.deny.empty()) deny(g, c.deny);
        sort_networks();
        Req rq(std::string("GET ") + c.url + " HTTP/1.0");
        EXPECT_EQ(deny_http_access(-1, rq.get(), nullptr), c.expected)
            << c.url << " allow " << c.allow[0];
        // The cached decision gives the same answer.
        EXPECT_EQ(deny_http_access(-1, rq.get(), g), c.expected) << c.url;
    }
}

TEST_F(Groups, RulesAcrossStatementsAndIncludeFiles) {
    quib_test::TempDir dir;
    acl_test::write_file(dir.file("allowed"), "# sites we allow\n\n   corp.example\nPartner.ORG\n");
    group *g = add_group("g", {"10.0.0.0/8"});
    allow(g, {"include:" + dir.file("allowed")});
    allow(g, {"shop.corp.example"});
    deny(g, {"corp.example"});   // loses to the longer allow of the second statement only
    deny(g, {"include:" + dir.file("missing")});   // an empty rule
    sort_networks();
    struct Case { const char *url; int expected; };
    for (const Case c : {Case{"http://www.partner.org/", ACCESS_ALLOWED},
                         Case{"http://shop.corp.example/", ACCESS_ALLOWED},
                         Case{"http://corp.example/", ACCESS_DENIED},
                         Case{"http://www.corp.example/", ACCESS_DENIED},
                         Case{"http://other.org/", ACCESS_DENIED}}) {
        Req rq(std::string("GET ") + c.url + " HTTP/1.0");
        EXPECT_EQ(deny_http_access(-1, rq.get(), g), c.expected) << c.url;
    }
}

TEST_F(Groups, RefusalsWithoutGroupOrRules) {
    // Has to exist before the calls below, whose log lines are compared at the end.
    quib_test::DebugLogCapture log;
    group *no_http = add_group("nohttp", {"10.0.0.0/8"});
    group *deny_only = add_group("denyonly", {"192.168.0.0/16"});
    deny(deny_only, {"b.net"});
    sort_networks();
    Req rq("GET http://a.net/ HTTP/1.0", {}, "10.1.1.1");
    // A group without an http section refuses everything.
    EXPECT_EQ(deny_http_access(-1, rq.get(), no_http), ACCESS_DENIED);
    // The same request is judged again as another client. This client's group denies only b.net,
    // but a.net is still refused because there is no allow list to admit it.
    rq.set_client("192.168.1.1");
    EXPECT_EQ(deny_http_access(-1, rq.get(), nullptr), ACCESS_DENIED);
    rq.set_client("172.16.1.1");
    EXPECT_EQ(deny_http_access(-1, rq.get(), nullptr), ACCESS_DENIED);
    const std::string text = log.text();
    EXPECT_NE(text.find("deny_http_access(): No group for address 172.16.1.1 - access denied\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("No http or http->allow for address 192.168.1.1 - access denied\n"),
              std::string::npos) << text;

    Req no_host("GET /local HTTP/1.0", {}, "172.16.1.1");   // nothing to judge
    EXPECT_EQ(deny_http_access(-1, no_host.get(), nullptr), ACCESS_ALLOWED);
}

TEST_F(Groups, BadPorts) {
    group *g = add_group("g", {"10.0.0.0/8"});
    // Allowing every domain leaves the port as the only possible reason for a refusal.
    allow(g, {"*"});
    // The rows below show what the two entries cover: the first refuses 80 and 443 but lets 1024
    // through, the second refuses 8080 but not 8081.
    const port_range ranges[MAXBADPORTS] = {{1, 1023}, {8080, 1}};
    qa::group_set_badports(g, ranges);
    sort_networks();
    struct Case { const char *line; int expected; };
    // A URL without a port is judged by its scheme's default, so plain http is refused for port
    // 80. For ftp, the default port 21 and port 20 pass although they lie in the first range; port
    // 22 is refused there as well.
    for (const Case c : {Case{"GET http://a.net/ HTTP/1.0", ACCESS_PORT_DENIED},
                         Case{"GET http://a.net:8080/ HTTP/1.0", ACCESS_PORT_DENIED},
                         Case{"GET http://a.net:8081/ HTTP/1.0", ACCESS_ALLOWED},
                         Case{"GET http://a.net:1024/ HTTP/1.0", ACCESS_ALLOWED},
                         Case{"GET ftp://a.net/pub/ HTTP/1.0", ACCESS_ALLOWED},
                         Case{"GET ftp://a.net:20/pub/ HTTP/1.0", ACCESS_ALLOWED},
                         Case{"GET ftp://a.net:22/pub/ HTTP/1.0", ACCESS_PORT_DENIED},
                         Case{"CONNECT a.net:443 HTTP/1.0", ACCESS_PORT_DENIED}}) {
        Req rq(c.line);
        ASSERT_TRUE(rq.parsed()) << c.line;
        EXPECT_EQ(deny_http_access(-1, rq.get(), g), c.expected) << c.line;
    }
    // Zeroed entries refuse nothing, so a table doesn't have to be filled.
    const port_range none[MAXBADPORTS] = {};
    Req rq("GET http://a.net/ HTTP/1.0");
    EXPECT_EQ(check_bad_ports(rq.get(), none), ACCESS_ALLOWED);
}

TEST_F(Groups, UnqualifiedHostGetsTheLocalDomain) {
    // The part after the first dot, example.org, is what gets appended to a host name without a
    // dot. The allow rule matches only the completed name.
    std::strcpy(host_name, "proxy.example.org");
    group *g = add_group("g", {"10.0.0.0/8"});
    allow(g, {"example.org"});
    sort_networks();
    Req rq("GET http://intranet/ HTTP/1.0");
    EXPECT_EQ(deny_http_access(-1, rq.get(), g), ACCESS_ALLOWED);
    hash_entry *he = nullptr;
    // The decision is stored under the completed name and not under "intranet". A successful
    // hash_get() returns 0 and an entry that must be given back with hash_release(), hence the
    // ASSERT before the release.
    ASSERT_EQ(hash_get(g->dstdomain_cache, "intranet.example.org", &he), 0);
    hash_release(g->dstdomain_cache, he);
    EXPECT_NE(hash_get(g->dstdomain_cache, "intranet", &he), 0);

    std::strcpy(host_name, "standalone");   // no domain to append
    Req other("GET http://wiki/ HTTP/1.0");
    // With no domain to add, the host stays "wiki". It doesn't match example.org, so it is refused
    // and cached under the short name.
    EXPECT_EQ(deny_http_access(-1, other.get(), g), ACCESS_DENIED);
    ASSERT_EQ(hash_get(g->dstdomain_cache, "wiki", &he), 0);
    hash_release(g->dstdomain_cache, he);
}

TEST_F(Groups, LongHostNamesAreCut) {
    std::strcpy(host_name, "proxy.example.org");
    group *g = add_group("g", {"10.0.0.0/8"});
    allow(g, {"*"});
    sort_networks();
    const std::string long_label(300, 'x');
    Req rq("GET http://" + long_label + "/ HTTP/1.0");
    // The test holds whether or not the parser accepts a name of 300 characters. If it does, the
    // request is allowed by "*"; in both cases no cache entry may exist under the full name.
    if (rq.parsed()) {
        EXPECT_EQ(deny_http_access(-1, rq.get(), g), ACCESS_ALLOWED);
    }
    hash_entry *he = nullptr;
    EXPECT_NE(hash_get(g->dstdomain_cache, long_label.c_str(), &he), 0);
}

TEST_F(Groups, ConcurrentDecisionsShareTheCache) {
    group *g = add_group("g", {"10.0.0.0/8"});
    allow(g, {"a.net"});
    deny(g, {"x.a.net"});
    sort_networks();
    // Sessions decide under the read side of config_lock, many at once: the
    // first writer of a host's decision wins, the others keep theirs uncached.
    std::vector<std::thread> sessions;
    // One counter per thread, with the size fixed before the threads start, so no lock is needed
    // and the storage never moves while they run.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        sessions.emplace_back([g, t, &wrong] {
            // i % 20 and i % 2 agree in parity, so a host number goes with one suffix: h3 is
            // always h3.x.a.net. That makes 20 hosts, each asked 10 times per thread and 80 times
            // over the 8 threads, so most decisions meet an existing cache entry or another thread
            // working on the same host.
            for (int i = 0; i < 200; ++i) {
                const std::string host =
                    "h" + std::to_string(i % 20) + (i % 2 ? ".x.a.net" : ".a.net");
                Req rq("GET http://" + host + "/ HTTP/1.0");
                const int expected = i % 2 ? ACCESS_DENIED : ACCESS_ALLOWED;
                if (deny_http_access(-1, rq.get(), g) != expected) ++wrong[t];
            }
        });
    // The counters may be read only after every thread has been joined.
    for (std::thread &s : sessions) s.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// ---- a whole configuration through the reader ---------------------------------

TEST_F(Groups, ChecksOfARequestFromARealConfiguration) {
    quib_test::TempDir dir;
    acl_test::write_file(dir.file("blocked"), "# refused everywhere\nads.example\n");
    const std::string cfg = dir.file("quib.cfg");
    acl_test::write_file(cfg,
        "acl lab src_ip 10.1.0.0/16\n"
        "acl guests src_ip 10.1.9.0/24\n"
        "acl posts method POST\n"
        "acl images urlregexi \\.(gif|png)$\n"
        "acl everything dstdom *\n"
        "acl_deny posts !lab\n"
        "refresh_pattern images 600 30% 86400\n"
        "refresh_pattern everything 0 10% 3600\n"
        "bind_acl 127.0.0.2 guests\n"
        "group staff {\n"
        "networks_acl lab, !guests;\n"
        "badports [1:79];\n"
        "http {\nallow dstdomain *;\ndeny dstdomain include:" + dir.file("blocked") + ";\n}\n"
        "}\n"
        "group everyone {\n"
        "networks 0/0;\n"
        "denytime sat,sun 0000:2359\n"
        "http {\nallow dstdomain example.org;\n}\n"
        "}\n");
    ::testing::internal::CaptureStdout();
    // The result is kept and checked after the captured output has been collected. An ASSERT
    // placed between the two would return with standard output still redirected.
    const int rc = readconfig(cfg.c_str());
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    sort_networks();
    ASSERT_NE(quib::building().groups, nullptr);
    // Groups are linked in the order in which the file defines them.
    group *staff = quib::building().groups, *everyone = quib::building().groups->next;
    ASSERT_NE(everyone, nullptr);

    struct Case {
        const char *line, *client;
        group *grp;
        int access;
        bool deny_acl;
        int refresh_max;
    };
    using acl_test::utc_moment;
    global_sec_timer = utc_moment(6, 12, 0);   // a Saturday
    for (const Case &c : {
             Case{"GET http://www.example.org/a.PNG HTTP/1.0", "10.1.2.3", staff, ACCESS_ALLOWED, false, 86400},
             Case{"GET http://ads.example/x HTTP/1.0", "10.1.2.3", staff, ACCESS_DENIED, false, 3600},
             Case{"GET http://www.example.org:70/ HTTP/1.0", "10.1.2.3", staff, ACCESS_PORT_DENIED, false, 3600},
             Case{"POST http://www.example.org/ HTTP/1.0", "10.1.9.9", everyone, ACCESS_ALLOWED, false, 3600},
             Case{"POST http://www.example.org/ HTTP/1.0", "192.0.2.1", everyone, ACCESS_ALLOWED, true, 3600},
             Case{"GET http://other.net/ HTTP/1.0", "192.0.2.1", everyone, ACCESS_DENIED, false, 3600}}) {
        Req rq(c.line, {}, c.client);
        ASSERT_TRUE(rq.parsed()) << c.line;
        group *g = rq_to_group(rq.get());
        EXPECT_EQ(g, c.grp) << c.line << " from " << c.client;
        EXPECT_EQ(deny_http_access(-1, rq.get(), g), c.access) << c.line << " from " << c.client;
        // The clock stands at Saturday noon, inside the window of everyone; staff has no deny
        // times.
        EXPECT_EQ(denytime_check(g->denytimes) != nullptr, g == everyone);
        EXPECT_EQ(rq_match_acl_access(quib::building().acl_deny, rq.get()) == 1, c.deny_acl) << c.line;
        if (c.deny_acl) {
            // The whole matching list is recorded, negation included, and here it begins with a
            // blank.
            EXPECT_STREQ(rq->matched_acl, " posts !lab");
        }
        // Returns 1 for every row, since the second pattern matches any host. The .PNG address
        // matches both and gets 86400 from the first, through the case-insensitive expression.
        EXPECT_EQ(set_refresh_pattern(rq.get()), 1);
        EXPECT_EQ(rq->refresh_pattern.max, c.refresh_max) << c.line;
        const uint32_t bind = get_bind_acl_addr(rq.get());
        // rfind() with position 0 is a prefix test, which picks out the guests' addresses. For
        // other clients the result is 0, meaning that no bind rule applies.
        EXPECT_EQ(bind, std::string(c.client).rfind("10.1.9.", 0) == 0 ? inet_addr("127.0.0.2") : 0u);
    }
}

// ---- deny times -------------------------------------------------------------

TEST_F(Groups, DenyTimesAcrossMidnightAndDays) {
    group *g = add_group("g", {"10.0.0.0/8"});
    qa::group_add_denytime(g, qa::make_window({"sat,sun", "0000:2359"}));
    // A window that runs past midnight belongs to the day on which it starts. Monday 00:30 would
    // need a window that began on Sunday, and this rule starts at Monday.
    qa::group_add_denytime(g, qa::make_window({"mon:fri", "2300:0100"}));
    using acl_test::utc_moment;
    // Days count from Sunday as 0, so 3 is Wednesday and 6 is Saturday. 01:01 and 22:59 lie one
    // minute outside the night window.
    struct Case { int day, hour, minute; bool denied; };
    for (const Case c : {Case{6, 12, 0, true}, Case{0, 0, 0, true}, Case{3, 23, 30, true},
                         Case{3, 0, 30, true},    // Tuesday night running into Wednesday
                         Case{1, 0, 30, false},   // Sunday is in the set only for its own window
                         Case{3, 1, 1, false}, Case{3, 12, 0, false}, Case{5, 22, 59, false}}) {
        const time_t when = utc_moment(c.day, c.hour, c.minute);
        EXPECT_EQ(denytime_check_at(g->denytimes, when) != nullptr, c.denied)
            << "day " << c.day << " " << c.hour << ":" << c.minute;
        // denytime_check() reads the shared clock, while denytime_check_at() is given the time.
        // Both must come to the same answer.
        global_sec_timer = when;
        EXPECT_EQ(denytime_check(g->denytimes) != nullptr, c.denied);
    }
    EXPECT_EQ(denytime_check(nullptr), nullptr);
}

// ---- refresh patterns --------------------------------------------------------

TEST_F(Groups, FirstMatchingRefreshPattern) {
    acl("images urlregex \\.gif$");
    acl("site dstdom a.net");
    qa::parse_refresh_pattern("missing", 1, "1%", 1);   // undefined ACL: dropped
    qa::parse_refresh_pattern("images", 300, "20%", 60);
    qa::parse_refresh_pattern("site", 10, "50%", 1000);
    struct Case { const char *url; int matched, min, lmt, max; };
    // The .gif on a.net matches both patterns, so its values show that the earlier definition
    // wins. With no match the request keeps a rule of zeros, with valid at 0.
    for (const Case c : {Case{"http://a.net/x.gif", 1, 60, 20, 60},   // min cut to max
                         Case{"http://a.net/x.html", 1, 10, 50, 1000},
                         Case{"http://b.net/x.html", 0, 0, 0, 0}}) {
        Req rq(std::string("GET ") + c.url + " HTTP/1.0");
        EXPECT_EQ(set_refresh_pattern(rq.get()), c.matched) << c.url;
        EXPECT_EQ(rq->refresh_pattern.valid, c.matched);
        EXPECT_EQ(rq->refresh_pattern.min, c.min) << c.url;
        EXPECT_EQ(rq->refresh_pattern.lmt, c.lmt) << c.url;
        EXPECT_EQ(rq->refresh_pattern.max, c.max) << c.url;
    }
}

// ---- bind rules, local domains and networks ----------------------------------

TEST_F(Groups, BindRules) {
    acl("a1 dstdom a.net");
    acl("a2 dstdom b.net");
    // Dropping this rule is visible below: the first entry in the list is 192.0.2.7.
    qa::parse_bind_acl(" 192.0.2.1");   // no access list: dropped
    qa::parse_bind_acl(" 192.0.2.7 a1");
    // Names under .invalid are reserved and never resolve, so this rule is kept but has no address
    // to offer.
    qa::parse_bind_acl("no-such-host.invalid a2");
    ASSERT_NE(quib::building().bind_acl_list, nullptr);
    EXPECT_STREQ(quib::building().bind_acl_list->name, "192.0.2.7");

    Req a("GET http://www.a.net/ HTTP/1.0");
    EXPECT_EQ(get_bind_acl_addr(a.get()), inet_addr("192.0.2.7"));
    EXPECT_EQ(get_bind_acl_addr(a.get()), inet_addr("192.0.2.7"));   // remembered
    // The rule carries a mark that its address has been worked out, so that a later request can
    // use it without a new lookup.
    EXPECT_EQ(quib::building().bind_acl_list->resolved, 1);
    EXPECT_STREQ(a->matched_acl, "a1");
    Req b("GET http://b.net/ HTTP/1.0");
    // The rule matches, but a failed lookup gives 0, the same value as for a host that no rule
    // matches.
    EXPECT_EQ(get_bind_acl_addr(b.get()), 0u);   // cannot be resolved
    Req c("GET http://c.net/ HTTP/1.0");
    EXPECT_EQ(get_bind_acl_addr(c.get()), 0u);
}

TEST_F(Groups, LocalDomainsAndNetworks) {
    quib::building().local_domains = qa::make_domain("Corp.Example");
    quib::building().local_domains->next = qa::make_domain("lan");
    quib::building().local_networks = networks({"10.0.0.0/8", "192.168.1.0/24"});
    sort_networks();
    EXPECT_EQ(is_local_dom("www.corp.example"), 1);
    EXPECT_EQ(is_local_dom("printer.lan"), 1);
    EXPECT_EQ(is_local_dom("corp.example.com"), 0);
    EXPECT_EQ(is_local_dom(""), 0);
    EXPECT_EQ(is_local_net(inet_addr("10.200.0.1")), 1);
    EXPECT_EQ(is_local_net(inet_addr("192.168.1.254")), 1);
    EXPECT_EQ(is_local_net(inet_addr("192.168.2.1")), 0);
}

// ---- neighbour rules -----------------------------------------------------------

TEST_F(Groups, PeerRulesAndAccess) {
    acl("inside src_ip 10.0.0.0/8");
    peer p{};
    // A neighbour without rules gets no domains, so it has to be given at least one allow rule.
    // After that the longer match decides, as it does for groups.
    EXPECT_EQ(peer_domain_allowed("a.net", &p), 0);   // no rules at all
    append_rule(&p.allow, {"a.net"});
    append_rule(&p.deny, {"x.a.net"});
    EXPECT_EQ(peer_domain_allowed("www.a.net", &p), 1);
    EXPECT_EQ(peer_domain_allowed("x.a.net", &p), 0);
    EXPECT_EQ(peer_domain_allowed("b.net", &p), 0);

    Req rq("GET http://a.net/ HTTP/1.0", {}, "10.1.1.1");
    // A missing access list refuses as well; it doesn't mean open access.
    EXPECT_EQ(peer_access_allowed(rq.get(), &p), 0);   // no access list
    qa::parse_acl_access(&p.access, "inside");
    EXPECT_EQ(peer_access_allowed(rq.get(), &p), 1);
    rq.set_client("192.0.2.1");
    EXPECT_EQ(peer_access_allowed(rq.get(), &p), 0);
    // This peer is a local variable and not part of the configuration, so the test has to free the
    // lists it built.
    qa::free_dom_rules(p.allow);
    qa::free_dom_rules(p.deny);
    qa::free_acl_access(p.access);
}

// ---- limits and group settings ------------------------------------------------

TEST_F(Groups, LimitsAndSettings) {
    group *g = add_group("g", {"10.0.0.0/8"});
    // A limit that was never set is not exceeded by any number.
    EXPECT_EQ(per_ip_conn_exceeded(g, 1000), 0);   // no limits set
    EXPECT_EQ(request_rate_exceeded(g, 1000), 0);
    qa::group_set_number(g, qa::GroupNumber::PerIpConn, 2);
    qa::group_set_number(g, qa::GroupNumber::MaxReqRate, 5);
    // The limit itself is still allowed: with 2 connections per address the third is too many, and
    // with a rate of 5 the sixth request is.
    EXPECT_EQ(per_ip_conn_exceeded(g, 2), 0);
    EXPECT_EQ(per_ip_conn_exceeded(g, 3), 1);
    EXPECT_EQ(request_rate_exceeded(g, 5), 0);
    EXPECT_EQ(request_rate_exceeded(g, 6), 1);

    sockaddr_in global{};
    global.sin_family = AF_INET;
    global.sin_addr.s_addr = inet_addr("198.51.100.1");
    Req plain("GET http://a.net/ HTTP/1.0");
    // The group has no connect address yet, so the request takes the global one passed in, and
    // none of the limit flags is set.
    attach_group_settings(plain.get(), g, &global);
    EXPECT_EQ(plain->flags & (RQ_HAS_BANDWIDTH | RQ_HAS_IP_BANDWIDTH | RQ_HAS_ONLY_IF_CACHED), 0u);
    EXPECT_EQ(plain->conn_from_sa.sin_addr.s_addr, global.sin_addr.s_addr);

    qa::group_set_number(g, qa::GroupNumber::Bandwidth, 10000);
    qa::group_set_number(g, qa::GroupNumber::PerSessBw, 2000);
    qa::group_set_number(g, qa::GroupNumber::PerIpBw, 3000);
    qa::group_set_miss(g, true);
    qa::group_set_connect_from(g, "192.0.2.9");
    // A fresh request picks up the settings made since. Its session and address limits are copied
    // as numbers, the group's total bandwidth is checked here by its flag, and the miss setting
    // becomes RQ_HAS_ONLY_IF_CACHED. The group's own connect address now replaces the global one.
    Req limited("GET http://a.net/ HTTP/1.0");
    attach_group_settings(limited.get(), g, &global);
    EXPECT_TRUE(limited->flags & RQ_HAS_BANDWIDTH);
    EXPECT_TRUE(limited->flags & RQ_HAS_IP_BANDWIDTH);
    EXPECT_TRUE(limited->flags & RQ_HAS_ONLY_IF_CACHED);
    EXPECT_EQ(limited->sess_bw, 2000);
    EXPECT_EQ(limited->ip_bw, 3000);
    EXPECT_EQ(limited->conn_from_sa.sin_addr.s_addr, inet_addr("192.0.2.9"));
}

}  // namespace
