// Named ACLs of every type, access lists, domain lists, networks and
// day/time windows, matched against requests parsed by the request parser.
#include "acl_test_util.h"   // first: it configures GoogleTest

#include <arpa/inet.h>

#include <cstring>

// pcre2.h needs the code unit width before it is included; with 8, the plain name pcre2_config
// below stands for the 8-bit library's function.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "acl/acl_match.h"
#include "debug_log_capture.h"
#include "quib/module.h"

using acl_test::ConfigTest;
using acl_test::Req;

namespace {

// One row of the table below: an ACL definition, the request to judge and the result wanted, 1 for
// a match and 0 for none.
struct TypeCase {
    const char *acl;                    // NAME TYPE DATA
    const char *line;                   // request line
    std::vector<std::string> headers;
    int expected;
};

// GoogleTest finds this overload by the argument's type and uses it to describe a failing case;
// without it the parameter would be shown as raw bytes.
void PrintTo(const TypeCase &c, std::ostream *os) { *os << "acl " << c.acl << " | " << c.line; }

// Joins the configuration fixture to the parameter interface, so that table rows can use acl()
// just as the TEST_F tests do.
class AclTypes : public ConfigTest, public ::testing::WithParamInterface<TypeCase> {};

// The ACL and the request are both asserted before the match, so a row with a mistyped definition
// or request line fails there and is not mistaken for a plain mismatch.
TEST_P(AclTypes, MatchesRequest) {
    const TypeCase &c = GetParam();
    named_acl *a = acl(c.acl);
    ASSERT_NE(a, nullptr) << c.acl;
    Req rq(c.line, c.headers);
    ASSERT_TRUE(rq.parsed()) << c.line;
    EXPECT_EQ(rq_match_named_acl(rq.get(), a), c.expected) << c.acl << " / " << c.line;
}

// Mixed-case path, a query and no explicit port, so that one request serves the rows on letter
// case, on the query and on the scheme's default port.
const char *kGet = "GET http://www.b.org/Dir/x.html?q=1 HTTP/1.0";

INSTANTIATE_TEST_SUITE_P(
    EveryType, AclTypes,
    ::testing::Values(
        TypeCase{"u urlregex ^http://www\\.b\\.org/Dir/", kGet, {}, 1},
        TypeCase{"u urlregex x\\.html\\?q=1$", kGet, {}, 1},      // query is part of the path
        TypeCase{"u urlregex /dir/", kGet, {}, 0},                 // letter case counts
        TypeCase{"u urlregexi /dir/", kGet, {}, 1},
        TypeCase{"u urlregex b\\.org", "GET /local HTTP/1.0", {}, 0},   // no host
        TypeCase{"p pathregex ^/Dir/x", kGet, {}, 1},
        TypeCase{"p pathregex ^/dir", kGet, {}, 0},
        TypeCase{"p pathregexi ^/dir", kGet, {}, 1},
        TypeCase{"p pathregex b\\.org", kGet, {}, 0},              // the host is not in the path
        TypeCase{"d dstdom_regex ^www\\.", kGet, {}, 1},
        TypeCase{"d dstdom_regex ^ftp\\.", kGet, {}, 0},
        TypeCase{"s src_ip 10.1.2.3", kGet, {}, 1},
        TypeCase{"s src_ip 10.1.2.4", kGet, {}, 0},
        TypeCase{"s src_ip 10.1.2.0/24", kGet, {}, 1},
        TypeCase{"s src_ip 10.1.3.0/24 10.1.0.0/16", kGet, {}, 1},
        TypeCase{"s src_ip 10.1.2.0/33", kGet, {}, 0},             // word dropped: no data
        TypeCase{"m method CONNECT", "CONNECT www.b.org:443 HTTP/1.0", {}, 1},
        TypeCase{"m method connect", "CONNECT www.b.org:443 HTTP/1.0", {}, 1},
        TypeCase{"m method GET POST", kGet, {}, 0},                // whole text compared
        TypeCase{"m method POST", kGet, {}, 0},
        TypeCase{"p port 80, [8000:8010]", kGet, {}, 1},           // scheme's default port
        TypeCase{"p port 80, [8000:8010]", "GET http://h.org:8000/ HTTP/1.0", {}, 1},
        TypeCase{"p port 80, [8000:8010]", "GET http://h.org:8010/ HTTP/1.0", {}, 1},
        TypeCase{"p port 80, [8000:8010]", "GET http://h.org:8011/ HTTP/1.0", {}, 0},
        TypeCase{"p port 443", kGet, {}, 0},
        TypeCase{"d dstdom B.ORG", kGet, {}, 1},
        TypeCase{"d dstdom c.org,www.b.org", kGet, {}, 1},
        TypeCase{"d dstdom ww.b.org", kGet, {}, 0},
        TypeCase{"d dstdom *", kGet, {}, 1},
        TypeCase{"h header_substr User-Agent Mozilla", kGet, {"User-Agent: x Mozilla/5.0"}, 1},
        TypeCase{"h header_substr user-agent Mozilla", kGet, {"User-Agent: Mozilla/5.0"}, 1},
        TypeCase{"h header_substr User-Agent mozilla", kGet, {"User-Agent: Mozilla/5.0"}, 0},
        TypeCase{"h header_substr User-Agent", kGet, {"User-Agent: Mozilla/5.0"}, 0},
        TypeCase{"h header_substr Referer b.org", kGet, {"User-Agent: b.org"}, 0},
        TypeCase{"c content_type text/", kGet, {}, 0},             // needs the document
        TypeCase{"s srcdom b.org", kGet, {}, 0},
        TypeCase{"s srcdom_regex .", kGet, {}, 0}));

TEST_F(ConfigTest, DestinationAddressAcl) {
    named_acl *a = acl("d dst_ip 192.0.2.0/24");
    ASSERT_NE(a, nullptr);
    // Defining a dst_ip ACL also raises this flag in the configuration being built.
    EXPECT_EQ(quib::building().dst_ip_acl_present, 1);
    Req rq(kGet);
    rq.set_destination("192.0.2.77");
    EXPECT_EQ(rq_match_named_acl(rq.get(), a), 1);
    rq.set_destination("192.0.3.1");
    EXPECT_EQ(rq_match_named_acl(rq.get(), a), 0);
}

// A /24 compares the first 24 bits, so the lowest and highest last octets, 0 and 255, are inside,
// while the addresses directly before and after the block are outside.
TEST_F(ConfigTest, SourceNetworkBoundaries) {
    named_acl *a = acl("s src_ip 10.1.2.0/24");
    ASSERT_NE(a, nullptr);
    Req rq(kGet);
    for (const char *inside : {"10.1.2.0", "10.1.2.255"}) {
        rq.set_client(inside);
        EXPECT_EQ(rq_match_named_acl(rq.get(), a), 1) << inside;
    }
    for (const char *outside : {"10.1.1.255", "10.1.3.0"}) {
        rq.set_client(outside);
        EXPECT_EQ(rq_match_named_acl(rq.get(), a), 0) << outside;
    }
}

// Names may be separated by a comma, a blank or both. They are compared with letter case, so
// "Alice" is not "alice", and a request without a user matches no name.
TEST_F(ConfigTest, UserNames) {
    named_acl *a = acl("u username alice, bob carol");
    ASSERT_NE(a, nullptr);
    Req rq(kGet);
    EXPECT_EQ(rq_match_named_acl(rq.get(), a), 0);   // not authenticated
    for (const char *user : {"alice", "bob", "carol"}) {
        rq.set_user(user);
        EXPECT_EQ(rq_match_named_acl(rq.get(), a), 1) << user;
    }
    rq.set_user("Alice");
    EXPECT_EQ(rq_match_named_acl(rq.get(), a), 0);
}

TEST_F(ConfigTest, TimeAclIncludesBothEnds) {
    named_acl *a = acl("t time mon:fri 0800:1800");
    ASSERT_NE(a, nullptr);
    Req rq(kGet);
    // Days count from Sunday as 0, which is why days 0 and 6 fall outside mon:fri. The end minute
    // belongs to the window: 18:00 matches and 18:01 does not.
    struct Moment { int day, hour, minute, expected; };
    for (const Moment m : {Moment{1, 8, 0, 1}, Moment{1, 18, 0, 1}, Moment{5, 12, 30, 1},
                           Moment{1, 7, 59, 0}, Moment{1, 18, 1, 0}, Moment{6, 12, 0, 0},
                           Moment{0, 12, 0, 0}}) {
        // The matcher takes the current time from this global, not from an argument, so it has to
        // be set before each match.
        global_sec_timer = acl_test::utc_moment(m.day, m.hour, m.minute);
        EXPECT_EQ(rq_match_named_acl(rq.get(), a), m.expected)
            << "day " << m.day << " " << m.hour << ":" << m.minute;
    }
}

// The ACL's text is compared with the start of the document's type without regard to letter case,
// so "TEXT/" matches "text/html; charset=koi8-r". The same ACL judged on the request alone gives
// 0, because there is no document to look at.
TEST_F(ConfigTest, ContentTypeMatchesTheDocument) {
    named_acl *a = acl("c content_type TEXT/");
    ASSERT_NE(a, nullptr);
    Req rq(kGet);
    av *doc = nullptr;
    put_av_pair(&doc, "Content-Type:", "text/html; charset=koi8-r");
    EXPECT_EQ(obj_rq_match_named_acl(doc, a, rq.get()), 1);
    EXPECT_EQ(rq_match_named_acl(rq.get(), a), 0);
    free_av_list(doc);
    // Reset so that the next put_av_pair starts a new list instead of following the freed one.
    doc = nullptr;
    put_av_pair(&doc, "Content-Type:", "image/png");
    EXPECT_EQ(obj_rq_match_named_acl(doc, a, rq.get()), 0);
    EXPECT_EQ(obj_rq_match_named_acl(nullptr, a, rq.get()), 0);   // no headers at all
    free_av_list(doc);

    // Every other type is judged on the request in the document form too.
    named_acl *src = acl("s src_ip 10.1.2.3");
    EXPECT_EQ(obj_rq_match_named_acl(nullptr, src, rq.get()), 1);
}

TEST_F(ConfigTest, UserCharsetFollowsTheAgentList) {
    // The charset chain is built from locals and literals, so nothing here is freed. Each charset
    // lists agent texts that are looked for inside the User-Agent header: "Linux" is found in
    // "Mozilla (X11; Linux)" and selects koi8-r. A request without that header selects no charset.
    charset koi{}, win{};
    string_list koi_agent{const_cast<char *>("Linux"), nullptr};
    string_list win_agent{const_cast<char *>("Windows"), nullptr};
    koi.name = const_cast<char *>("koi8-r");
    koi.agents = &koi_agent;
    koi.next = &win;
    win.name = const_cast<char *>("windows-1251");
    win.agents = &win_agent;
    charsets = &koi;

    named_acl *a = acl("c usercharset KOI8-R");
    ASSERT_NE(a, nullptr);
    Req linux_rq(kGet, {"User-Agent: Mozilla (X11; Linux)"});
    Req windows_rq(kGet, {"User-Agent: Mozilla (Windows NT)"});
    Req no_agent(kGet);
    EXPECT_EQ(rq_match_named_acl(linux_rq.get(), a), 1);   // found by name, letter case free
    EXPECT_EQ(rq_match_named_acl(windows_rq.get(), a), 0);
    EXPECT_EQ(rq_match_named_acl(no_agent.get(), a), 0);
    // koi and win end with this scope, so the global list must let go of them first.
    charsets = nullptr;
}

// An included file holds one value per line, ended by LF or CRLF, and the include word ignores
// letter case. A missing or empty file still yields an ACL, but one with null data, which matches
// no request here.
TEST_F(ConfigTest, IncludeFiles) {
    quib_test::TempDir dir;
    acl_test::write_file(dir.file("nets"), "10.9.0.0/16\r\n10.1.2.3\n");
    acl_test::write_file(dir.file("doms"), "a.net\nB.ORG\n");
    acl_test::write_file(dir.file("empty"), "");
    named_acl *nets = acl("n src_ip include:" + dir.file("nets"));
    named_acl *doms = acl("d dstdom INCLUDE:" + dir.file("doms"));
    named_acl *missing = acl("m src_ip include:" + dir.file("missing"));
    named_acl *empty = acl("e src_ip include:" + dir.file("empty"));
    ASSERT_TRUE(nets && doms && missing && empty);
    EXPECT_EQ(missing->data, nullptr);
    EXPECT_EQ(empty->data, nullptr);

    Req rq(kGet);
    EXPECT_EQ(rq_match_named_acl(rq.get(), nets), 1);
    rq.set_client("10.9.200.1");
    EXPECT_EQ(rq_match_named_acl(rq.get(), nets), 1);
    rq.set_client("10.8.0.1");
    EXPECT_EQ(rq_match_named_acl(rq.get(), nets), 0);
    EXPECT_EQ(rq_match_named_acl(rq.get(), doms), 1);
    for (named_acl *never : {missing, empty}) {
        rq.set_client("10.1.2.3");
        EXPECT_EQ(rq_match_named_acl(rq.get(), never), 0);
    }
}

// Ids follow the order of definition and start at 1. A repeated name gets its own entry: id 3 is
// the second "a1", of type method, while a search by name returns the first, of type src_ip.
TEST_F(ConfigTest, FindByIdAndName) {
    acl("a1 src_ip 10.0.0.0/8");
    acl("a2 method GET");
    acl("a1 method POST");   // a second ACL of the same name
    named_acl *second = named_acl_by_id(quib::building().named_acls, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->name, "a2");
    EXPECT_EQ(named_acl_by_id(quib::building().named_acls, 3)->type, ACL_METHOD);
    EXPECT_EQ(named_acl_by_id(quib::building().named_acls, 4), nullptr);
    EXPECT_EQ(quib::acl::find_named_acl("a1")->type, ACL_SRC_IP);
}

// ---- access lists ------------------------------------------------------

TEST_F(ConfigTest, AccessListTermsAndEntries) {
    acl("inside src_ip 10.0.0.0/8");
    acl("posts method POST");
    acl("bsite dstdom b.org");
    // Starts null because parse_acl_access adds entries to the list behind this pointer. All terms
    // of one entry must hold, '!' turns a term round, and one matching entry is enough for the
    // list.
    acl_access_entry *list = nullptr;
    quib::acl::parse_acl_access(&list, " inside !posts");
    quib::acl::parse_acl_access(&list, "bsite");
    // Were just the unknown term dropped, this entry would shrink to "inside" and wrongly match
    // the POST to c.org below.
    quib::acl::parse_acl_access(&list, "inside undefined");   // dropped whole

    struct Case { const char *line; const char *client; int expected; const char *text; };
    for (const Case c : {Case{kGet, "10.1.2.3", 1, " inside !posts"},
                         Case{"POST http://c.org/ HTTP/1.0", "10.1.2.3", 0, nullptr},
                         Case{"POST http://www.b.org/ HTTP/1.0", "10.1.2.3", 1, "bsite"},
                         Case{kGet, "192.0.2.1", 1, "bsite"},
                         Case{"GET http://c.org/ HTTP/1.0", "192.0.2.1", 0, nullptr}}) {
        Req rq(c.line, {}, c.client);
        EXPECT_EQ(rq_match_acl_access(list, rq.get()), c.expected) << c.line << " " << c.client;
        if (c.text) {
            EXPECT_STREQ(rq->matched_acl, c.text);
        } else {
            EXPECT_EQ(rq->matched_acl, nullptr);
        }
        // No content_type term is involved, so the document form must agree with the request form
        // even without headers.
        EXPECT_EQ(obj_rq_match_acl_access(list, nullptr, rq.get()), c.expected);
    }
    Req rq(kGet);
    EXPECT_EQ(rq_match_acl_access(nullptr, rq.get()), 0);   // an empty list
    quib::acl::free_acl_access(list);
}

TEST_F(ConfigTest, DocumentFormOfAccessLists) {
    acl("html content_type text/html");
    acl_access_entry *list = nullptr;
    quib::acl::parse_acl_access(&list, "html");
    Req rq(kGet);
    av *doc = nullptr;
    put_av_pair(&doc, "Content-Type:", "text/html");
    EXPECT_EQ(rq_match_acl_access(list, rq.get()), 0);   // as in acl_deny: never
    EXPECT_EQ(obj_rq_match_acl_access(list, doc, rq.get()), 1);
    EXPECT_EQ(rq->matched_acl, nullptr);                   // the document form records nothing
    free_av_list(doc);
    quib::acl::free_acl_access(list);
}

TEST_F(ConfigTest, NetworksAclRecordsEmptyText) {
    acl("inside src_ip 10.0.0.0/8");
    acl("posts method POST");
    acl_access_entry *list = nullptr;
    // Here a name must belong to a src_ip ACL; "posts" is a method ACL, so the list stays empty.
    quib::acl::parse_networks_acl(&list, {"posts"});   // wrong type: dropped
    EXPECT_EQ(list, nullptr);
    quib::acl::parse_networks_acl(&list, {"inside"});
    ASSERT_NE(list, nullptr);
    Req rq(kGet);
    // An earlier text is planted so that the check below tells a field overwritten with the empty
    // text from one left untouched.
    rq->matched_acl = quib::xstrdup("earlier", "test");
    EXPECT_EQ(rq_match_acl_access(list, rq.get()), 1);
    EXPECT_STREQ(rq->matched_acl, "");
    quib::acl::free_acl_access(list);
}

// ---- domain lists, networks, windows ------------------------------------

domain_list *domains(const std::vector<std::string> &words) {
    // tail points at the link to fill next, so the words keep their order and the first one needs
    // no special case. Order matters to the callers, which try the same entries in both orders.
    domain_list *head = nullptr, **tail = &head;
    for (const std::string &w : words) {
        *tail = quib::acl::make_domain(w);
        tail = &(*tail)->next;
    }
    return head;
}

TEST(DomainMatch, BestEntry) {
    // The most specific entry wins wherever it stands: x.a.net beats a.net for host x.a.net in
    // both orders. "*" beats even a fitting name, before or after it. A name covers itself and its
    // subdomains, so b.org takes x.b.org but not ab.org, and an entry with a leading dot matches
    // neither form. Entries are stored in lower case, hence "b.org" for "B.Org".
    struct Case { std::vector<std::string> list; const char *host; const char *expected; };
    for (const Case &c : {Case{{"a.net", "x.a.net"}, "x.a.net", "x.a.net"},
                          Case{{"x.a.net", "a.net"}, "x.a.net", "x.a.net"},
                          Case{{"a.net", "x.a.net"}, "y.a.net", "a.net"},
                          Case{{"b.org"}, "b.org", "b.org"},
                          Case{{"b.org"}, "x.b.org", "b.org"},
                          Case{{"b.org"}, "ab.org", nullptr},
                          Case{{".b.org"}, "b.org", nullptr},
                          Case{{".b.org"}, "x.b.org", nullptr},
                          Case{{"B.Org"}, "WWW.b.ORG", "b.org"},
                          Case{{"b.org"}, "x.b.org.", "b.org"},   // trailing dot ignored
                          Case{{"b.org"}, "", nullptr},
                          Case{{"long.name.b.org"}, "b.org", nullptr},
                          Case{{"c.org", "*", "b.org"}, "x.b.org", "*"},
                          Case{{"b.org", "*"}, "x.b.org", "*"}}) {
        domain_list *list = domains(c.list);
        domain_list *got = match_domain(list, c.host);
        if (c.expected) {
            ASSERT_NE(got, nullptr) << c.host;
            EXPECT_STREQ(got->domain, c.expected) << c.host;
        } else {
            EXPECT_EQ(got, nullptr) << c.host;
        }
        quib::acl::free_domains(list);
    }
    // A null list is accepted, even together with a null host.
    EXPECT_EQ(match_domain(nullptr, nullptr), nullptr);
}

TEST(NetworkMatch, MaskedComparison) {
    using acl_test::host_order;
    cidr_net *n24 = quib::acl::make_network(host_order("10.1.2.99"), 24);   // stored unmasked
    // A zero prefix leaves no bits to compare, so an unrelated address matches too.
    cidr_net *n0 = quib::acl::make_network(host_order("1.2.3.4"), 0);
    cidr_net *n32 = quib::acl::make_network(host_order("10.1.2.3"), 32);
    EXPECT_EQ(net_contains(n24, host_order("10.1.2.0")), 1);
    EXPECT_EQ(net_contains(n24, host_order("10.1.2.255")), 1);
    EXPECT_EQ(net_contains(n24, host_order("10.1.3.0")), 0);
    EXPECT_EQ(net_contains(n0, host_order("203.0.113.9")), 1);
    EXPECT_EQ(net_contains(n32, host_order("10.1.2.3")), 1);
    EXPECT_EQ(net_contains(n32, host_order("10.1.2.4")), 0);
    for (cidr_net *n : {n24, n0, n32}) quib::acl::free_networks(n);
}

TEST(NetworkMatch, Ipv6Prefixes) {
    uint8_t a[16];
    int len = 0;
    // The /44 covers two full groups (32 bits) and 12 bits of the third. Of 0x0010 the last four
    // bits are free, so the block runs from 2001:db8:10:: through 2001:db8:1f:ffff:..., and
    // 2001:db8:20::1 lies just outside.
    ASSERT_TRUE(quib::acl::parse_network6("2001:db8:10::/44", a, &len));
    EXPECT_EQ(len, 44);
    cidr_net *n44 = quib::acl::make_network6(a, len);
    // An address without a prefix length counts as a single host, /128. The buffer and len are
    // reused, so each network is made before the next parse overwrites them.
    ASSERT_TRUE(quib::acl::parse_network6("::1", a, &len));
    EXPECT_EQ(len, 128);
    cidr_net *n128 = quib::acl::make_network6(a, len);
    ASSERT_TRUE(quib::acl::parse_network6("::/0", a, &len));
    cidr_net *n0 = quib::acl::make_network6(a, len);
    // Refused are a prefix longer than 128 bits, an IPv4 network and text that is not an address.
    EXPECT_FALSE(quib::acl::parse_network6("::1/129", a, &len));
    EXPECT_FALSE(quib::acl::parse_network6("10.0.0.0/8", a, &len));
    EXPECT_FALSE(quib::acl::parse_network6("fe80::zz/64", a, &len));
    auto addr = [](const char *t) {
        in6_addr x{};
        EXPECT_EQ(inet_pton(AF_INET6, t, &x), 1) << t;
        return x;
    };
    const in6_addr inside = addr("2001:db8:1f:ffff::1"), outside = addr("2001:db8:20::1"), one = addr("::1");
    EXPECT_EQ(net_contains6(n44, &inside), 1);
    EXPECT_EQ(net_contains6(n44, &outside), 0);
    EXPECT_EQ(net_contains6(n128, &one), 1);
    EXPECT_EQ(net_contains6(n128, &inside), 0);
    EXPECT_EQ(net_contains6(n0, &outside), 1);
    // The families never mix: an IPv6 network holds no IPv4 address.
    EXPECT_EQ(net_contains(n0, acl_test::host_order("10.1.2.3")), 0);
    cidr_net *v4 = quib::acl::make_network(acl_test::host_order("0.0.0.0"), 0);
    EXPECT_EQ(net_contains6(v4, &one), 0);
    // Longest prefix first. Both n44 and n0 contain the address, so the lookup has to return the
    // narrower n44. The array borrows the pointers, and each network is freed once below.
    cidr_net *sorted[] = {n128, n44, n0};
    EXPECT_EQ(sorted_nets_lookup6(sorted, 3, &inside), n44);
    for (cidr_net *n : {n44, n128, n0, v4}) quib::acl::free_networks(n);
}

struct WindowCase {
    // Day words first, then the time range; a row may leave out the days to show that such a
    // window matches nothing.
    std::vector<std::string> words;
    int day, hour, minute;
    int expected;
};

TEST(Windows, DayAndTimeRule) {
    // When the range runs past midnight, the early hours belong to the day before. Under fri:mon
    // with 2200:0600, Saturday 03:00 counts as Friday's night and matches, while Friday 03:00
    // counts as Thursday's and does not. The end minute is included, so Monday 06:00 matches and
    // 06:01 does not. Equal ends, 0000:0000, cover the whole day.
    for (const WindowCase &c : {
             WindowCase{{"fri:mon", "2200:0600"}, 6, 3, 0, 1},    // Saturday night
             WindowCase{{"fri:mon", "2200:0600"}, 5, 23, 0, 1},
             WindowCase{{"fri:mon", "2200:0600"}, 5, 3, 0, 0},    // Thursday not in the set
             WindowCase{{"fri:mon", "2200:0600"}, 2, 23, 0, 0},   // Tuesday not in the set
             WindowCase{{"fri:mon", "2200:0600"}, 1, 6, 0, 1},
             WindowCase{{"fri:mon", "2200:0600"}, 1, 6, 1, 0},
             WindowCase{{"all", "0000:0000"}, 3, 0, 0, 1},
             WindowCase{{"all", "0000:0000"}, 0, 23, 59, 1},
             WindowCase{{"mon", "0800:1700"}, 1, 17, 0, 1},
             WindowCase{{"mon", "0800:1700"}, 1, 17, 1, 0},
             WindowCase{{"mon", "0800:1700"}, 2, 12, 0, 0},
             WindowCase{{"sat:fri", "0000:2359"}, 4, 12, 0, 1},   // wraps to all days
             WindowCase{{"mon,wed:thu", "0000:2359"}, 3, 12, 0, 1},
             WindowCase{{"mon,wed:thu", "0000:2359"}, 2, 12, 0, 0},
             WindowCase{{"0800:1700"}, 1, 12, 0, 0},              // no days: never
             WindowCase{{"mon", "8-17"}, 1, 12, 0, 0},            // bad timespec: never
             WindowCase{{"moon", "0800:1700"}, 1, 12, 0, 0}}) {   // bad day: never
        denytime *w = quib::acl::make_window(c.words);
        ASSERT_NE(w, nullptr);
        // The time is passed as minutes since midnight: 17:00 is 1020, still inside 0800:1700, and
        // 17:01 is 1021, outside.
        EXPECT_EQ(window_matches_at(w, c.day, c.hour * 60 + c.minute), c.expected)
            << c.words.front() << " day " << c.day << " " << c.hour << ":" << c.minute;
        // window_matches gets a moment and has to derive day and minute itself; under TZ=UTC these
        // equal the ones utc_moment was given. tzset() makes the C library take up the new zone.
        setenv("TZ", "UTC", 1);
        tzset();
        EXPECT_EQ(window_matches(w, acl_test::utc_moment(c.day, c.hour, c.minute)), c.expected);
        quib::acl::free_windows(w);
    }
}

TEST(PcreVersion, ReportsTheLibrary) {
    const std::string v = pcre_version();
    char expected[64] = "";
    // A negative result would mean an error, and the text in the buffer could not be compared.
    ASSERT_GT(pcre2_config(PCRE2_CONFIG_VERSION, expected), 0);
    EXPECT_EQ(v, expected);
    // Ties the library in use to the header the test was compiled with: the text must begin with
    // the header's major number and a dot.
    EXPECT_EQ(v.rfind(std::to_string(PCRE2_MAJOR) + ".", 0), 0u) << v;
}

}  // namespace
