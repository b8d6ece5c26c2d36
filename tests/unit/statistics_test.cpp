// The statistics minute (the record's roll, its rates, the debug-log report
// and the statistics file), neighbour state, the per-client-address table
// and the group pass of the statistics thread.
#include "stats_test_util.h"   // first: it configures GoogleTest

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "debug_log_capture.h"
#include "log/client_address.h"
#include "acl/group_counters.h"
#include "log/statistics.h"

using stats_test::ClientRequest;
using stats_test::GroupsTest;

namespace {

quib_stat_rec fresh_record() {
    quib_stat_rec s{};
    pthread_mutex_init(&s.lock, nullptr);
    return s;
}

TEST(StatisticsMinute, ClosingRollsTheRecordAndRaisesThePeaks) {
    quib_stat_rec s = fresh_record();
    s.clients = 7;
    s.requests = 1000;
    s.requests_min = 120;
    s.hits_min = 30;
    s.icp_min = 40;
    s.drops_min = 3;
    s.drops = 9;
    s.minute_start = 4940;

    // Closing copies the record, moves the minute counters to their last-minute fields, clears
    // them and starts a new minute at the time given. The old start, 4940, becomes
    // last_minute_start.
    const quib::StatSnapshot minute = quib::close_statistics_minute(s, 5000);
    EXPECT_EQ(minute.requests_min, 120);   // the copy is taken before the roll
    EXPECT_EQ(minute.hits_min, 30);
    EXPECT_EQ(minute.requests, 1000);
    EXPECT_EQ(s.requests_last_min, 120);
    EXPECT_EQ(s.hits_last_min, 30);
    EXPECT_EQ(s.icp_last_min, 40);
    // One sum stands for four checks, since counters that never go negative add up to 0 only if
    // each is 0.
    EXPECT_EQ(s.requests_min + s.hits_min + s.icp_min + s.drops_min, 0);
    // Only drops_min is cleared; the running total of drops survives the roll.
    EXPECT_EQ(s.drops, 9);
    EXPECT_EQ(s.last_minute_start, 4940);
    EXPECT_EQ(s.minute_start, 5000);
    EXPECT_EQ(s.peak_requests_min, 120u);
    EXPECT_EQ(s.peak_icp_min, 40u);
    EXPECT_EQ(s.peak_clients, 7u);

    // A quieter minute keeps the peaks.
    s.requests_min = 10;
    s.clients = 2;
    quib::close_statistics_minute(s, 5060);
    EXPECT_EQ(s.requests_last_min, 10);
    // icp_min was not set again, so a 0 here shows that the first closing really cleared it.
    EXPECT_EQ(s.icp_last_min, 0);
    EXPECT_EQ(s.last_minute_start, 5000);
    EXPECT_EQ(s.peak_requests_min, 120u);
    EXPECT_EQ(s.peak_icp_min, 40u);
    EXPECT_EQ(s.peak_clients, 7u);
    pthread_mutex_destroy(&s.lock);
}

struct RateCase {
    // Both rates are whole numbers rounded down: requests / period, and hits * 100 / requests.
    // With 59 requests and 1 hit in 60 seconds that is 0 per second and 100 / 59 = 1 percent. The
    // largest case forms 3,000,000,000 on the way, which does not fit in a 32-bit int.
    int requests, hits, period, req_rate, hits_rate;
};

TEST(StatisticsMinute, Rates) {
    for (const RateCase &c : {
             RateCase{120, 30, 60, 2, 25},
             RateCase{0, 0, 60, 0, 0},          // no requests: no division
             RateCase{59, 1, 60, 0, 1},
             RateCase{3, 3, 60, 0, 100},
             RateCase{10, 5, 1, 10, 50},        // a shortened period
             RateCase{30000000, 30000000, 60, 500000, 100},
         }) {
        quib::StatSnapshot m;
        m.requests_min = c.requests;
        m.hits_min = c.hits;
        const quib::MinuteRates r = quib::minute_rates(m, c.period);
        EXPECT_EQ(r.req_rate, c.req_rate) << c.requests << "/" << c.period;
        EXPECT_EQ(r.hits_rate, c.hits_rate) << c.hits << "/" << c.requests;
    }
}

TEST(StatisticsMinute, DebugLogReport) {
    quib_test::DebugLogCapture log;
    quib::StatSnapshot m;
    m.clients = 4;
    m.requests = 777;
    m.icp_requests = 12;
    m.requests_min = 120;
    m.hits_min = 30;
    quib::log_minute_report(m, quib::minute_rates(m, 60));
    // A second report for an idle minute goes into the same capture, so the text searched below
    // holds both reports.
    m.requests_min = m.hits_min = 0;
    quib::log_minute_report(m, quib::minute_rates(m, 60));
    const std::string text = log.text();
    // The request count comes from the running total, 777, while the rates come from the minute:
    // 120 / 60 = 2 and 30 * 100 / 120 = 25.
    for (const char *line : {"statistics(): clients      : 4\n",
                             "statistics(): http_requests: 777\n",
                             "statistics(): icp_requests : 12\n",
                             "statistics(): req_rate     : 2/s\n",
                             "statistics(): hits_rate    : 25%\n",
                             "statistics(): req_rate     : 0/s\n",
                             "statistics(): hits_rate    : 0%\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
}

TEST(StatisticsFile, FormatModeAndTruncation) {
    quib_test::TempDir dir;
    const std::string path = dir.file("stats");
    quib_test::DebugLogCapture log;   // nothing may be logged on success
    // An older, longer file is replaced entirely.
    std::ofstream(path) << std::string(4096, 'x');
    chmod(path.c_str(), 0644);

    quib::StatSnapshot m;
    m.clients = 3;
    m.requests = 500;
    m.hits = 100;
    m.icp_requests = 7;
    m.requests_min = 120;
    m.hits_min = 30;
    m.free_space = 42;
    ASSERT_EQ(quib::write_statistics_file(
                  path.c_str(), quib::statistics_file_text(m, quib::minute_rates(m, 60), 125)),
              0);
    // The whole file is compared, so any x left from the older 4096 bytes would fail the test. The
    // hit rate is the minute's 25 percent, not the 100 * 100 / 500 = 20 that the totals would
    // give.
    EXPECT_EQ(quib_test::read_file(path),
              "clients      : 3\n"
              "uptime       : 125 sec.\n"
              "http_requests: 500\n"
              "http_hits    : 100\n"
              "icp_requests : 7\n"
              "req_rate     : 2/s\n"
              "hits_rate    : 25%\n"
              "free_space   : 42%\n");
    EXPECT_EQ(log.text(), "");

    // A new file is private to the server.
    const std::string fresh = dir.file("fresh");
    ASSERT_EQ(quib::write_statistics_file(fresh.c_str(), "x\n"), 0);
    struct stat st{};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without any storage the free space is -1, not a huge unsigned number.
    m.free_space = -1;
    m.requests_min = 0;
    const std::string none = quib::statistics_file_text(m, quib::minute_rates(m, 60), 0);
    EXPECT_NE(none.find("hits_rate    : 0%\nfree_space   : -1%\n"), std::string::npos) << none;
}

TEST(StatisticsFile, OpenFailureIsLogged) {
    quib_test::DebugLogCapture log;
    quib_test::TempDir dir;
    // The directory is never created, so open fails with ENOENT, and the log must carry the
    // system's text for that error.
    const std::string path = dir.file("missing/stats");
    EXPECT_EQ(quib::write_statistics_file(path.c_str(), "x\n"), -1);
    EXPECT_NE(log.text().find("statistics(): open failed: No such file or directory\n"),
              std::string::npos)
        << log.text();
}

TEST(StatisticsPeriod, SetterAndDefault) {
    quib::set_statistics_period(3);
    EXPECT_EQ(quib::statistics_period(), 3);
    // A period of 0 selects the default. It also puts the setting back, since the value outlives
    // this test.
    quib::set_statistics_period(0);
    EXPECT_EQ(quib::statistics_period(), quib::kDefaultStatisticsPeriod);
}

// ---- neighbours ------------------------------------------------------------

struct PeerCase {
    uint16_t icp_port;
    // Times in seconds. The rule looks at the distance between the last query and the last answer,
    // not at the current time.
    time_t last_query, last_answer;
    int state_before, state_after;
};

TEST(PeerState, SilentIcpNeighboursGoDown) {
    // A neighbour with an ICP port is up while its two times are at most 10 seconds apart and down
    // beyond that. The distance counts in both directions: an answer 11 seconds later than the
    // query also gives PEER_DOWN. Two zero times are 0 apart, so a new neighbour comes up.
    for (const PeerCase &c : {
             PeerCase{3130, 0, 0, PEER_DOWN, 0},               // new: comes up
             PeerCase{3130, 1000, 1000, 0, 0},
             PeerCase{3130, 1010, 1000, 0, 0},                 // 10 s: still up
             PeerCase{3130, 1011, 1000, 0, PEER_DOWN},         // 11 s without an answer
             PeerCase{3130, 1011, 1000, PEER_DOWN, PEER_DOWN},
             PeerCase{3130, 1020, 1020, PEER_DOWN, 0},         // answering again
             PeerCase{3130, 1000, 1011, 0, PEER_DOWN},
             PeerCase{0, 5000, 0, 0, 0},                       // no ICP: left alone
             PeerCase{0, 0, 0, PEER_DOWN, PEER_DOWN},
         }) {
        peer p{};
        p.icp_port = c.icp_port;
        p.last_query = c.last_query;
        p.last_answer = c.last_answer;
        // An unrelated bit is set beforehand to show that only PEER_DOWN is changed and the rest
        // of the field is kept.
        p.state = c.state_before | 0x100;   // other bits are kept
        quib::update_peer_states(&p);
        EXPECT_EQ(p.state, c.state_after | 0x100)
            << c.icp_port << " " << c.last_query << " " << c.last_answer;
    }
}

TEST(PeerState, EveryPeerOfTheListIsUpdated) {
    peer b{}, a{};
    a.next = &b;
    a.icp_port = b.icp_port = 3130;
    // The second peer is 100 seconds apart and starts up, while the first is 0 apart and starts
    // down. Both must change, so a walk that stopped at the first would be noticed.
    b.last_query = 100;
    a.state = PEER_DOWN;
    quib::update_peer_states(&a);
    EXPECT_EQ(a.state, 0);
    EXPECT_EQ(b.state, PEER_DOWN);
}

// ---- client addresses ---------------------------------------------------------

const ip_hash_entry *find_address(const char *dotted, int *connections = nullptr) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    const ip_hash_entry *found = nullptr;
    quib::for_each_client_address([&](const ip_hash_entry &e) {
        if (e.address != a.s_addr) return;
        found = &e;
        // Written only when the address is found, so a caller's starting value such as -1 shows
        // that there was no record. The count is read during the visit, not through the pointer
        // afterwards.
        if (connections) *connections = e.connections;
    });
    return found;
}

TEST(ClientAddresses, AttachAndReleaseFromManyThreads) {
    const char *addresses[] = {"10.9.0.1", "10.9.0.2", "10.9.1.1", "172.16.5.5"};
    constexpr int kThreads = 8, kRounds = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    const time_t now = quib::clock_now();
    // The statistics thread's pass runs meanwhile and must never free a
    // record a session still holds.
    std::thread roller([&] {
        while (!stop) quib::roll_client_addresses(now + 3600);
    });
    std::vector<std::thread> sessions;
    for (int t = 0; t < kThreads; ++t) {
        sessions.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Eight threads step through four addresses, so in each round two threads ask for
                // the same one and the others work beside them.
                ClientRequest rq(addresses[(t + i) % 4]);
                attach_ip(rq.get());
                // A session that has just attached must see its own address and a count of at
                // least 1, its own. Anything else means that the record was lost or replaced while
                // in use.
                if (!rq->ip_entry || rq->ip_entry->address != rq->client_sa.sin_addr.s_addr ||
                    quib::ip_connections(rq.get()) < 1)
                    ++mismatches;
                quib::count_ip_bytes(rq.get(), 10, now);
                // free_request releases the address.
            }
        });
    }
    for (std::thread &s : sessions) s.join();
    // The rolling thread is stopped only after the sessions have ended, so it overlaps with all of
    // their work.
    stop = true;
    roller.join();
    EXPECT_EQ(mismatches, 0);
    for (const char *a : addresses) {
        int connections = -1;
        // A record may already have been freed by the last rolling pass or may still be there;
        // both are fine, provided that a remaining one has no connections.
        if (find_address(a, &connections)) {
            EXPECT_EQ(connections, 0) << a;
        }
    }
    // With nobody attached and the time an hour ahead, one pass must remove every record.
    quib::roll_client_addresses(now + 3600);
    for (const char *a : addresses) EXPECT_EQ(find_address(a), nullptr) << a;
}

TEST(ClientAddresses, ConnectionsAreCountedPerAddress) {
    ClientRequest a1("10.8.0.1"), a2("10.8.0.1"), b("10.8.0.2");
    for (ClientRequest *r : {&a1, &a2, &b}) attach_ip(r->get());
    // Requests from one address share a single record, which is what makes the count per address.
    EXPECT_EQ(a1->ip_entry, a2->ip_entry);
    EXPECT_EQ(quib::ip_connections(a1.get()), 2);
    EXPECT_EQ(quib::ip_connections(b.get()), 1);
    release_ip(a2.get());
    EXPECT_EQ(quib::ip_connections(a1.get()), 1);
    // Releasing does not clear the request's pointer, so repeated calls reach the same record: the
    // count goes from 2 to 1 above, then to 0 here, and stays 0 on the last call.
    release_ip(a2.get());   // a second release never goes below 0
    release_ip(a2.get());
    EXPECT_EQ(quib::ip_connections(a1.get()), 0);
    // The pointers are cleared by hand because freeing the requests would release the address once
    // more. A request without a record then reports 0 connections.
    a2->ip_entry = nullptr;
    a1->ip_entry = nullptr;   // already released above
    EXPECT_EQ(quib::ip_connections(a1.get()), 0);
}

TEST(ClientAddresses, IdleRecordsGoAfterTenSeconds) {
    global_sec_timer = time(nullptr) + 100000;   // held still for the test
    const time_t t0 = quib::clock_now();
    {
        ClientRequest rq("10.7.0.1");
        attach_ip(rq.get());
        // The time passed in counts as the last use, later than the attach. The request ends with
        // this block, which leaves the record without connections.
        quib::count_ip_bytes(rq.get(), 100, t0 + 5);   // a byte count is a use
    }
    {
        ClientRequest busy("10.7.0.2");   // still connected at the end
        attach_ip(busy.get());
        // Last used at +5: still there at +14, gone at +15.
        for (time_t t = t0 + 1; t <= t0 + 15; ++t) {
            // At +14 the last use is 9 seconds old and the record stays; at +15 it is 10 seconds
            // old and goes.
            quib::roll_client_addresses(t);
            EXPECT_EQ(find_address("10.7.0.1") != nullptr, t < t0 + 15) << "at +" << (t - t0);
        }
        EXPECT_EQ(find_address("10.7.0.1"), nullptr);
        // The second address has been idle for far longer than the limit, but its open connection
        // keeps the record.
        quib::roll_client_addresses(t0 + 1000);
        int connections = 0;
        EXPECT_NE(find_address("10.7.0.2", &connections), nullptr);
        EXPECT_EQ(connections, 1);
    }
}

TEST(ClientAddresses, ByteHistoryShiftsEverySecond) {
    const time_t now = quib::clock_now();
    ClientRequest rq("10.6.0.1");
    attach_ip(rq.get());
    ASSERT_NE(rq->ip_entry, nullptr);
    quib::count_ip_bytes(rq.get(), 300, now);
    // One call is one step, whatever the time: the same moment is passed again and again and the
    // history still shifts. The 300 moves to bytes_prev here and to bytes_prev2 on the next call,
    // with 200 behind it.
    quib::roll_client_addresses(now);
    quib::count_ip_bytes(rq.get(), 200, now);
    quib::roll_client_addresses(now);
    quib::count_ip_bytes(rq.get(), 100, now);
    // The reference stays valid across the rolls because the request is still attached.
    const ip_hash_entry &e = *rq->ip_entry;
    EXPECT_EQ(e.bytes_now, 100);
    EXPECT_EQ(e.bytes_prev, 200);
    EXPECT_EQ(e.bytes_prev2, 300);
    quib::roll_client_addresses(now);
    EXPECT_EQ(e.bytes_now, 0);
    // The third roll pushes the 300 out and moves the 200 into the oldest place.
    EXPECT_EQ(e.bytes_prev2, 200);
}

// ---- the group pass ------------------------------------------------------------

bool cached(group *g, const char *host) {
    hash_entry *he = nullptr;
    if (hash_get(g->dstdomain_cache, host, &he) != 0) return false;
    // hash_get takes a hold on the entry. Without this release the entry would count as in use,
    // and no later sweep could remove it.
    hash_release(g->dstdomain_cache, he);
    return true;
}

TEST_F(GroupsTest, StaleDecisionsAreSwept) {
    group *g = find("limited");
    ASSERT_NE(g, nullptr);
    global_sec_timer = time(nullptr) + 100000;
    const time_t t0 = quib::clock_now();
    ClientRequest old_rq("10.1.2.3");
    ASSERT_EQ(parse_raw_url(const_cast<char *>("http://old.example.net/"), &old_rq->url), 0);
    // The access check is what fills the cache: the decision is stored under the host name of the
    // URL.
    ASSERT_EQ(deny_http_access(-1, old_rq.get(), g), ACCESS_ALLOWED);
    ASSERT_TRUE(cached(g, "old.example.net"));

    // One second short of the limit the entry stays. The result is 0 here and also below when an
    // entry is removed, so it is not a count of removals.
    EXPECT_EQ(quib::sweep_decision_cache(g, t0 + quib::kDecisionMaxAge - 1), 0);
    EXPECT_TRUE(cached(g, "old.example.net"));

    // An entry in use stays whatever its age.
    hash_entry *held = nullptr;
    ASSERT_EQ(hash_get(g->dstdomain_cache, "old.example.net", &held), 0);
    // The age has now reached the limit, and only the hold taken above keeps the entry and its
    // data.
    EXPECT_EQ(quib::sweep_decision_cache(g, t0 + quib::kDecisionMaxAge), 0);
    EXPECT_NE(held->data, nullptr);
    hash_release(g->dstdomain_cache, held);
    EXPECT_TRUE(cached(g, "old.example.net"));

    // The same call with the same time removes the entry once nothing holds it, so the limit
    // itself already counts as too old.
    EXPECT_EQ(quib::sweep_decision_cache(g, t0 + quib::kDecisionMaxAge), 0);
    EXPECT_FALSE(cached(g, "old.example.net"));
}

TEST_F(GroupsTest, GroupPassRollsCountersAndCountsDownToTheSweep) {
    group *limited = find("limited");
    group *per_ip = find("per_ip");
    ASSERT_TRUE(limited && per_ip);
    global_sec_timer = time(nullptr) + 100000;
    const time_t t0 = quib::clock_now();
    ClientRequest rq("10.1.2.3");
    ASSERT_EQ(parse_raw_url(const_cast<char *>("http://a.example.net/"), &rq->url), 0);
    ASSERT_EQ(deny_http_access(-1, rq.get(), limited), ACCESS_ALLOWED);
    // Counted before any pass, so the request sits in the current slot and moves to requests_prev
    // with the first pass. The bytes go to the other group, which shows that each group is rolled
    // on its own.
    quib::add_group_request(limited);
    quib::add_group_bytes(per_ip, 70);

    const time_t late = t0 + quib::kDecisionMaxAge;
    // One countdown is shared by the groups and must be kept from pass to pass. A group that finds
    // it above 0 lowers it by one; a group that finds it at 0 is swept. It starts at 5 and reads
    // 3, 1 and 0 after the first three passes.
    int countdown = quib::kSweepCountdown;
    // Both groups have a cache: the shared countdown falls by 2 a pass.
    quib::roll_groups(quib::building().groups, late, countdown);
    EXPECT_EQ(countdown, 3);
    EXPECT_EQ(quib::group_counters(limited).requests_prev, 1);
    EXPECT_EQ(quib::group_counters(per_ip).bytes_prev, 70);
    quib::roll_groups(quib::building().groups, late, countdown);
    EXPECT_EQ(countdown, 1);
    EXPECT_TRUE(cached(limited, "a.example.net"));
    // 1 -> 0 on `limited`, then `per_ip` is swept; `limited` on the next pass.
    quib::roll_groups(quib::building().groups, late, countdown);
    EXPECT_EQ(countdown, 0);
    EXPECT_TRUE(cached(limited, "a.example.net"));
    quib::roll_groups(quib::building().groups, late, countdown);
    EXPECT_FALSE(cached(limited, "a.example.net"));
    const quib::GroupCounters c = quib::group_counters(limited);
    // Four passes have moved the single request through both earlier slots and out, while the
    // total still holds it.
    EXPECT_EQ(c.requests_total, 1);
    EXPECT_EQ(c.requests_now + c.requests_prev + c.requests_prev2, 0);
}

// A re-read frees the groups and builds new ones, which the allocator may
// well place where the old ones were: the counters kept by address must go
// with the old groups, not pass to whatever group comes next.
TEST_F(GroupsTest, ReReadGroupsStartWithoutTheOldCounters) {
    // Several rounds give the allocator repeated chances to hand out an address that an earlier
    // group had.
    for (int round = 0; round < 3; ++round) {
        group *limited = find("limited");
        ASSERT_NE(limited, nullptr);
        EXPECT_EQ(quib::group_counters(limited).requests_now, 0) << round;
        EXPECT_EQ(quib::group_counters(limited).bytes_now, 0) << round;
        // Leaves counts on this group for the next round to find if they were wrongly kept.
        quib::add_group_request(limited);
        quib::add_group_bytes(limited, 500);
        // Frees the groups, so the pointer is dead from here on and the next round has to look the
        // group up again by name.
        reset_config();
        ASSERT_EQ(read(stats_test::kGroups), 0) << err_;
        sort_networks();
    }
}

}  // namespace
