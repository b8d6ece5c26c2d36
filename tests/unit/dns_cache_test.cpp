// The DNS cache, the domain name rules and address text.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <string>

#include "dns/dns_cache.h"
#include "dns/domain_name.h"
#include "quib/dns.h"
#include "quib/util.h"

using namespace quib::dns;

namespace {

// Copies the text with its terminating zero into an xmalloc block, since the cache takes over the
// name it is given; a name it refuses must go back through xfree.
char *xstrdup(const char *s) {
    auto *p = static_cast<char *>(xmalloc(static_cast<int>(std::strlen(s) + 1), "test"));
    std::strcpy(p, s);
    return p;
}

// Stamps each item with the current global_sec_timer, so a test must set that timer before it
// builds items. inet_addr already yields network byte order, the form in which lookups return
// addresses.
dns_item *make_items(std::initializer_list<const char *> dotted) {
    auto *items = static_cast<dns_item *>(xmalloc(static_cast<int>(sizeof(dns_item) * dotted.size()), "test"));
    int i = 0;
    for (const char *d : dotted) items[i++] = dns_item{global_sec_timer, 1, inet_addr(d)};
    return items;
}

// Inserts name with the addresses; the cache takes both allocations.
void insert(const char *name, std::initializer_list<const char *> dotted) {
    // A result of 0 means the entry was stored. For a name still cached the lookup returns one of
    // its addresses and leaves both blocks with the caller, so this helper only suits names that
    // are new or expired.
    ASSERT_EQ(lookup_dns_cache(xstrdup(name), make_items(dotted), static_cast<int>(dotted.size())), 0u);
}

// A null item array makes the call a pure lookup: the result is 0 when there is nothing to hand
// out, else an address in network order. Each hit also moves the entry's rotation on, so the
// number of calls matters to later expectations.
uint32_t find(const char *name) {
    std::string copy(name);
    return lookup_dns_cache(copy.data(), nullptr, 0);
}

}  // namespace

TEST(DnsCache, RowAndWeightOfAName) {
    // "ab": i = 2*(97*97) + 98*98 = 28422 -> row 28422 % 512 = 262
    EXPECT_EQ(cache_row("ab"), 262u);
    // 9409 + 9604 = 19013; a sum of squares does not depend on the order of the letters.
    EXPECT_EQ(name_weight("ab"), 97u * 97 + 98u * 98);
    EXPECT_EQ(cache_row(""), 0u);
}

// The cache outlives a single test, so the tests use different names and set the timer themselves.
TEST(DnsCache, HandsOutAddressesInRotation) {
    global_sec_timer = 1000000;
    EXPECT_EQ(find("rr.example"), 0u);
    insert("rr.example", {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    std::vector<uint32_t> got;
    for (int i = 0; i < 7; ++i) got.push_back(find("rr.example"));
    EXPECT_EQ(got[0], inet_addr("10.0.0.1"));
    EXPECT_EQ(got[1], inet_addr("10.0.0.2"));
    EXPECT_EQ(got[2], inet_addr("10.0.0.3"));
    EXPECT_EQ(got[3], got[0]);
    EXPECT_EQ(got[6], got[0]);

    // A second insertion of a cached name is refused; its items stay with
    // the caller, and the answer is the entry's next address.
    char *name = xstrdup("rr.example");
    dns_item *items = make_items({"10.9.9.9"});
    EXPECT_EQ(lookup_dns_cache(name, items, 1), inet_addr("10.0.0.2"));
    xfree(name);
    xfree(items);
}

// With equal weights only a comparison of the text tells these names apart; bca.example, never
// inserted, must miss even though its weight matches both.
TEST(DnsCache, NamesWithEqualWeightStayApart) {
    global_sec_timer = 1000000;
    // Anagrams have the same weight and may share a row.
    insert("abc.example", {"10.1.0.1"});
    insert("cba.example", {"10.1.0.2"});
    EXPECT_EQ(find("abc.example"), inet_addr("10.1.0.1"));
    EXPECT_EQ(find("cba.example"), inet_addr("10.1.0.2"));
    EXPECT_EQ(find("bca.example"), 0u);
}

// The test keeps its pointer to the items after the insertion: the cache holds that same array, so
// clearing a valid flag here changes later answers. The array belongs to the cache by then and
// must not be freed here. Rotation steps over the second item: .1, .3, .1.
TEST(DnsCache, SkipsItemsNoLongerValid) {
    global_sec_timer = 1000000;
    char *name = xstrdup("partly.example");
    dns_item *items = make_items({"10.2.0.1", "10.2.0.2", "10.2.0.3"});
    items[1].valid = 0;
    ASSERT_EQ(lookup_dns_cache(name, items, 3), 0u);
    EXPECT_EQ(find("partly.example"), inet_addr("10.2.0.1"));
    EXPECT_EQ(find("partly.example"), inet_addr("10.2.0.3"));
    EXPECT_EQ(find("partly.example"), inet_addr("10.2.0.1"));
    items[0].valid = items[2].valid = 0;
    EXPECT_EQ(find("partly.example"), 0u);
    // Items offered for a cached name are never taken over.
    char *again = xstrdup("partly.example");
    dns_item *more = make_items({"10.2.0.9"});
    // Every item is invalid and a plain lookup gives 0, yet the offer must return non-zero: that
    // is how a caller learns that the name is still cached and that both blocks remain its own.
    EXPECT_NE(lookup_dns_cache(again, more, 1), 0u);
    xfree(again);
    xfree(more);
}

TEST(DnsCache, EntriesExpireAfterHalfAnHour) {
    global_sec_timer = 2000000;
    insert("old.example", {"10.3.0.1"});
    global_sec_timer += 1000;
    insert("young.example", {"10.3.0.2"});
    // Drops what earlier tests left behind with old stamps, so that the count returned, the
    // entries still cached, is a baseline for the steps below.
    int before = expire_dns_cache(global_sec_timer);
    EXPECT_GE(before, 2);
    global_sec_timer += 799;                         // old is 1799 s old
    EXPECT_EQ(expire_dns_cache(global_sec_timer), before);
    EXPECT_NE(find("old.example"), 0u);
    global_sec_timer += 1;                           // old is 1800 s old
    EXPECT_EQ(expire_dns_cache(global_sec_timer), before - 1);
    EXPECT_EQ(find("old.example"), 0u);
    EXPECT_NE(find("young.example"), 0u);
    global_sec_timer += 1000;
    // Takes no time argument, so the timer is moved first; young.example is now exactly 800 + 1000
    // = 1800 s old.
    dns_cache_expire();
    EXPECT_EQ(find("young.example"), 0u);
}

// Far more names than rows: each is found with its own address, and once
// expired none is found any more (a new entry for a name takes its place).
TEST(DnsCache, ManyNamesEachFoundThenExpired) {
    global_sec_timer = 3000000;
    constexpr int kNames = 50000;
    auto name_of = [](int i) { return "host" + std::to_string(i) + ".many.example"; };
    auto address_of = [](int i) { return htonl(0x0a400000u + static_cast<uint32_t>(i)); };
    for (int i = 0; i < kNames; ++i) {
        auto *item = static_cast<dns_item *>(xmalloc(sizeof(dns_item), "test"));
        *item = dns_item{global_sec_timer, 1, address_of(i)};
        ASSERT_EQ(lookup_dns_cache(xstrdup(name_of(i).c_str()), item, 1), 0u) << i;
    }
    for (int i = 0; i < kNames; ++i) ASSERT_EQ(find(name_of(i).c_str()), address_of(i)) << i;
    global_sec_timer += kCacheLifetime;
    expire_dns_cache(global_sec_timer);
    // A step of 97 samples 516 of the names.
    for (int i = 0; i < kNames; i += 97) ASSERT_EQ(find(name_of(i).c_str()), 0u) << i;
    insert(name_of(5).c_str(), {"10.9.9.9"});
    EXPECT_EQ(find(name_of(5).c_str()), inet_addr("10.9.9.9"));
}

TEST(DomainName, RulesInOrder) {
    struct Case {
        const char *system, *bind, *connect_from, *host, *domain;
    } cases[] = {
        {"proxy.corp.example", "gw.other.example", nullptr, "proxy.corp.example", ".corp.example"},
        {"proxy", "gw.other.example", "x.third.example", "proxy.other.example", ".other.example"},
        {"", "gw.other.example", nullptr, "gw.other.example", ".other.example"},
        {"proxy", "10.0.0.1", "x.third.example", "proxy.third.example", ".third.example"},
        {"proxy", "nodots", nullptr, "proxy", ""},
        {"proxy", nullptr, nullptr, "proxy", ""},
    };
    for (const Case &c : cases) {
        init_domain_name_from(c.system, c.bind, c.connect_from);
        EXPECT_STREQ(host_name, c.host) << c.system;
        EXPECT_STREQ(domain_name(), c.domain) << c.system;
    }
    // 208 characters in all, of which host_name keeps the first 120.
    std::string longname(200, 'h');
    longname += ".example";
    init_domain_name_from(longname.c_str(), nullptr, nullptr);
    EXPECT_EQ(std::strlen(host_name), 120u);
    init_domain_name_from("", nullptr, nullptr);
    init_domain_name();                             // the system's own name
    EXPECT_GT(std::strlen(host_name), 0u);
}

// The text is an allocation the caller releases with xfree; a null address gives a null result.
TEST(AddressText, DottedDecimal) {
    sockaddr_in sa{};
    sa.sin_addr.s_addr = inet_addr("192.168.255.7");
    char *text = my_inet_ntoa(&sa);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "192.168.255.7");
    xfree(text);
    EXPECT_EQ(my_inet_ntoa(nullptr), nullptr);
}
