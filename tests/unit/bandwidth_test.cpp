// Bandwidth accounting: the usage formula, the group, address and session
// counters behind it, and the pauses the data movers derive from it.
#include "stats_test_util.h"   // first: it configures GoogleTest

#include "util/clock.h"
#include "log/bandwidth.h"
#include "log/client_address.h"
#include "acl/group_counters.h"

using stats_test::ClientRequest;
using stats_test::GroupsTest;

namespace {

// Bytes of the current second and of the two before it, the limit in bytes per second, and the
// percentage expected from them.
struct UsageCase {
    int64_t now, prev, prev2, limit;
    int expected;
};

// The current second weighs 40% and each of the two before it 30%. The weighted sum is divided by
// 100 first and only then scaled to the limit: 2000 x 40 / 100 = 800, and 800 x 100 / 1000 = 80. A
// limit of zero or less gives 0 instead of a division.
TEST(Bandwidth, UsageFormula) {
    for (const UsageCase &c : {
             UsageCase{2000, 0, 0, 1000, 80},        // the current second only
             UsageCase{1000, 1000, 1000, 1000, 100},
             UsageCase{0, 2000, 0, 1000, 60},
             UsageCase{0, 0, 2000, 1000, 60},
             UsageCase{0, 0, 0, 1000, 0},
             UsageCase{2, 0, 0, 1000, 0},            // (80 / 100) truncates to 0
             UsageCase{333, 0, 0, 100, 133},         // 13320 / 100 = 133 x 100 / 100
             UsageCase{5000, 0, 0, 0, 0},            // no limit
             UsageCase{5000, 0, 0, -5, 0},
             // Gigabytes per second must not overflow the weighting.
             UsageCase{3'000'000'000, 3'000'000'000, 3'000'000'000, 1'000'000'000, 300},
         }) {
        EXPECT_EQ(quib::bw_usage_percent(c.now, c.prev, c.prev2, c.limit), c.expected)
            << c.now << "/" << c.prev << "/" << c.prev2 << " of " << c.limit;
    }
}

// A usage percentage and the pauses expected for it in milliseconds. The loader fields differ in
// the flag given to loader_delay_ms: true for the group, false for the session.
struct DelayCase {
    int usage, loader_group, loader_session, client_group, client_session;
};

// The rows sit on both sides of the steps at 50, 75, 95 and 100. From 100 on, the pause is 1000 ms
// for each whole hundred, up to a ceiling that differs by column: 250 gives 2000 everywhere, while
// 900 gives 9000 only to the client session and stops at 2000, 3000 and 5000 in the others.
TEST(Bandwidth, PausesOfTheDataMovers) {
    for (const DelayCase &c : {
             DelayCase{0, 0, 0, 0, 0},
             DelayCase{49, 0, 0, 0, 0},
             DelayCase{50, 0, 0, 100, 0},
             DelayCase{74, 0, 0, 100, 0},
             DelayCase{75, 250, 250, 100, 0},
             DelayCase{85, 250, 250, 100, 2},
             DelayCase{94, 250, 250, 100, 2},
             DelayCase{95, 500, 500, 200, 5},
             DelayCase{99, 500, 500, 200, 5},
             DelayCase{100, 1000, 1000, 1000, 1000},
             DelayCase{199, 1000, 1000, 1000, 1000},
             DelayCase{250, 2000, 2000, 2000, 2000},
             DelayCase{399, 2000, 3000, 3000, 3000},
             DelayCase{900, 2000, 3000, 5000, 9000},
         }) {
        EXPECT_EQ(quib::loader_delay_ms(c.usage, true), c.loader_group) << c.usage;
        EXPECT_EQ(quib::loader_delay_ms(c.usage, false), c.loader_session) << c.usage;
        EXPECT_EQ(quib::client_group_delay_ms(c.usage), c.client_group) << c.usage;
        EXPECT_EQ(quib::client_session_delay_ms(c.usage), c.client_session) << c.usage;
    }
}

TEST_F(GroupsTest, GroupUsageFollowsTheRolledHistory) {
    group *g = find("limited");
    ASSERT_NE(g, nullptr);
    ClientRequest rq("10.1.2.3");
    ASSERT_TRUE(rq->flags & RQ_HAS_BANDWIDTH);
    rq->flags &= ~RQ_HAS_IP_BANDWIDTH;   // the group's share alone

    count_group_bytes(rq.get(), 1500);
    count_group_bytes(rq.get(), 500);
    // Both calls add to the same second: 2000 x 40 / 100 = 800, which is 80% of the limit of 1000.
    EXPECT_EQ(group_bw_percent(rq.get()), 80);
    // Seconds pass: the 2000 bytes weigh 30% twice, then drop out.
    for (int expected : {60, 60, 0}) {
        // Each roll ends a second, moving its bytes one place back in the history; the third
        // pushes them out.
        quib::roll_group_counters(g);
        EXPECT_EQ(group_bw_percent(rq.get()), expected);
    }
    // The running total keeps the bytes that have left the three-second window.
    const quib::GroupCounters c = quib::group_counters(g);
    EXPECT_EQ(c.bytes_total, 2000);
    EXPECT_EQ(c.bytes_now + c.bytes_prev + c.bytes_prev2, 0);
}

TEST_F(GroupsTest, AddressUsageIsSharedByTheAddressSessions) {
    ClientRequest first("10.2.0.7"), second("10.2.0.7"), other("10.2.0.8");
    for (ClientRequest *r : {&first, &second, &other}) {
        ASSERT_FALSE((*r)->flags & RQ_HAS_BANDWIDTH);
        ASSERT_TRUE((*r)->flags & RQ_HAS_IP_BANDWIDTH);
        // Attaching gives the request its address entry. Requests from one address get the same
        // entry, which is how their bytes add up below.
        attach_ip(r->get());
        ASSERT_NE((*r)->ip_entry, nullptr);
    }
    EXPECT_EQ(first->ip_entry, second->ip_entry);
    EXPECT_NE(first->ip_entry, other->ip_entry);

    count_group_bytes(first.get(), 1000);
    count_group_bytes(second.get(), 1500);
    // (2500 x 40 / 100) x 100 / 1000 for both sessions of the address.
    EXPECT_EQ(group_bw_percent(first.get()), 100);
    EXPECT_EQ(group_bw_percent(second.get()), 100);
    EXPECT_EQ(group_bw_percent(other.get()), 0);
    // Rolling the addresses moves the 2500 bytes to the previous second: 2500 x 30 / 100 = 750, or
    // 75% of 1000.
    quib::roll_client_addresses(quib::clock_now());
    EXPECT_EQ(group_bw_percent(first.get()), 75);
}

TEST_F(GroupsTest, TheLargerOfGroupAndAddressUsageCounts) {
    ClientRequest rq("10.1.2.3");
    attach_ip(rq.get());
    ASSERT_NE(rq->ip_entry, nullptr);
    count_group_bytes(rq.get(), 2000);
    // Group: 800 x 100 / 1000 = 80; address: 800 x 100 / 500 = 160.
    EXPECT_EQ(group_bw_percent(rq.get()), 160);
    // The limit is read from the request when usage is asked for, so the bytes already counted now
    // give 800 x 100 / 4000 = 20 for the address.
    rq->ip_bw = 4000;   // now the group's share is the larger
    EXPECT_EQ(group_bw_percent(rq.get()), 80);
}

// Without the limit flags the counting calls leave usage at 0, and a null request is accepted by
// both group calls.
TEST_F(GroupsTest, RequestsWithoutLimitsCountNothing) {
    ClientRequest rq("192.168.1.1");   // no group
    EXPECT_EQ(rq->flags & (RQ_HAS_BANDWIDTH | RQ_HAS_IP_BANDWIDTH), 0u);
    count_group_bytes(rq.get(), 5000);
    count_session_bytes(rq.get(), 5000);
    EXPECT_EQ(group_bw_percent(rq.get()), 0);
    EXPECT_EQ(session_bw_percent(rq.get()), 0);
    EXPECT_EQ(group_bw_percent(nullptr), 0);
    count_group_bytes(nullptr, 1);
}

TEST_F(GroupsTest, SessionUsageCountsTheCurrentSecondOnly) {
    ClientRequest rq("10.1.2.3");
    ASSERT_EQ(rq->sess_bw, 2000);
    // A clock ahead of the system time stays put for the whole test.
    global_sec_timer = time(nullptr) + 100000;
    const int now = static_cast<int>(quib::clock_now());
    count_session_bytes(rq.get(), 600);
    count_session_bytes(rq.get(), 400);
    EXPECT_EQ(rq->bw_second, now);
    EXPECT_EQ(rq->bw_bytes, 1000);
    // No weighting here, unlike the group formula: 1000 x 100 / 2000 = 50.
    EXPECT_EQ(session_bw_percent(rq.get()), 50);

    // Bytes of an earlier second are no usage now, and the counter starts
    // again with the next bytes.
    rq->bw_second = now - 1;
    // Were these bytes still counted, usage would be 450.
    rq->bw_bytes = 9000;
    EXPECT_EQ(session_bw_percent(rq.get()), 0);
    count_session_bytes(rq.get(), 100);
    EXPECT_EQ(rq->bw_second, now);
    // The stale 9000 is replaced, not added to; 100 x 100 / 2000 = 5.
    EXPECT_EQ(rq->bw_bytes, 100);
    EXPECT_EQ(session_bw_percent(rq.get()), 5);
}

TEST_F(GroupsTest, GroupCountersOfReleasedGroupsAreForgotten) {
    group *g = find("limited");
    ASSERT_NE(g, nullptr);
    // The return value is the number of requests in the current second, this one included, so it
    // starts at 1 again after a roll.
    EXPECT_EQ(quib::add_group_request(g), 1);
    EXPECT_EQ(quib::add_group_request(g), 2);
    quib::roll_group_counters(g);
    EXPECT_EQ(quib::add_group_request(g), 1);
    // The total takes in a second's requests when that second is rolled; the third request is
    // still in `requests_now` only.
    EXPECT_EQ(quib::group_counters(g).requests_total, 2);

    quib::forget_groups_not_in(quib::building().groups);
    EXPECT_EQ(quib::group_counters(g).requests_now, 1);
    // Passing the list from the next node on leaves `g` out of it. The group itself still exists,
    // so it can be looked up to show that its counters now read as zero.
    quib::forget_groups_not_in(g->next);   // `limited` is no longer listed
    EXPECT_EQ(quib::group_counters(g).requests_now, 0);
}

}  // namespace
