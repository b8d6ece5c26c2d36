// The control plug-in's pure pieces: reading and naming a command line, the
// verbosity letters, the request filters and records, and both reports.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>

#include "command.h"
#include "metrics.h"
#include "metrics_listener.h"
#include "quib/config.h"
#include "quib/log.h"
#include "report.h"
#include "request_list.h"
#include "status_history.h"
#include "status_page.h"
#include "verbosity.h"

using namespace qbctl;

namespace {

// Feeds the bytes one at a time and stops at the first for which feed() returns true, so whatever
// follows the line's end never reaches the collector. The text comes back whether or not the line
// ended; a caller that needs to know passes `complete`.
std::string collect(std::string_view bytes, bool *complete = nullptr) {
    LineCollector c;
    for (char ch : bytes)
        if (c.feed(ch)) break;
    if (complete) *complete = c.complete();
    return c.text();
}

TEST(CommandLine, SkipsLeadingBlanksAndEndsAtCrOrLf) {
    bool done = false;
    // The CR and LF in front of "stat" are skipped like blanks, so an empty line does not end the
    // command. The CR after the word does end it, and "more" stays unread.
    EXPECT_EQ(collect(" \t\r\n stat\r\nmore", &done), "stat");
    EXPECT_TRUE(done);
    EXPECT_EQ(collect("htmlstat\rX", &done), "htmlstat");
    EXPECT_TRUE(done);
    // The input runs out with no CR or LF: the text collected so far is still returned, and only
    // complete() tells it from a finished command.
    EXPECT_EQ(collect("stat", &done), "stat");
    EXPECT_FALSE(done) << "a line without its end is no command";
}

TEST(CommandLine, LongLineIsCutAt127Characters) {
    std::string line(200, 'x');
    bool done = false;
    std::string got = collect(line, &done);
    // None of the 200 characters is a CR or LF, so reaching the length limit must itself complete
    // the line. Otherwise an endless line would never become a command.
    EXPECT_TRUE(done);
    EXPECT_EQ(got, std::string(127, 'x'));
}

TEST(CommandNames, WordsPrefixesAndCase) {
    // The command word matches in any case, but the argument keeps its own. A word that takes no
    // argument must be the whole line, which makes "stat now" and "statistics" unknown, while
    // "requests" may stand alone or be followed by a blank and its filters. "verbosity" needs its
    // "=".
    struct Case {
        const char *line;
        Command     command;
        const char *argument;
    } cases[] = {
        {"stat", Command::Stat, ""},
        {"STAT", Command::Stat, ""},
        {"stat now", Command::Unknown, ""},
        {"HtmlStat", Command::HtmlStat, ""},
        {"reconfigure", Command::Reconfigure, ""},
        {"graceful", Command::Graceful, ""},
        {"flush", Command::Flush, ""},
        {"shutdown", Command::Shutdown, ""},
        {"Stop", Command::Shutdown, ""},
        {"rotate", Command::Rotate, ""},
        {"help", Command::Help, ""},
        {"quit", Command::Quit, ""},
        {"verbosity=Ac", Command::Verbosity, "Ac"},
        {"VERBOSITY=d", Command::Verbosity, "d"},
        {"verbosity", Command::Unknown, ""},
        {"requests", Command::Requests, ""},
        {"requests age>60 dst=a.b", Command::Requests, "age>60 dst=a.b"},
        {"Requests age<5", Command::Requests, "age<5"},
        {"statistics", Command::Unknown, ""},
        {"", Command::Unknown, ""},
    };
    for (const Case &c : cases) {
        ParsedCommand p = parse_command(c.line);
        EXPECT_EQ(p.command, c.command) << c.line;
        EXPECT_EQ(p.argument, c.argument) << c.line;
    }
}

TEST(Verbosity, LettersSetAndClearClasses) {
    EXPECT_EQ(apply_verbosity_letters(0x6020u, "Ac"), uint32_t(LOG_SEVERE | LOG_PRINT | LOG_NOTICE));
    // Reading a level back is not the exact reverse of setting it: LOG_PRINT has no letter of its
    // own, so three classes give just "cE", and LOG_PRINT alone gives an empty text.
    EXPECT_EQ(verbosity_letters(LOG_SEVERE | LOG_PRINT | LOG_NOTICE), "cE");
    EXPECT_EQ(apply_verbosity_letters(0, "a"), 0xffffffffu);
    EXPECT_EQ(apply_verbosity_letters(0xffffffffu, "D"), 0xffffffffu & ~uint32_t(LOG_DBG));
    // Only "h" changes anything here. "x" and "?" name no class and are passed over without
    // spoiling the rest, and "S" clears a class that was not set.
    EXPECT_EQ(apply_verbosity_letters(LOG_SEVERE, "hx?S"), uint32_t(LOG_SEVERE | LOG_HTTP));
    EXPECT_EQ(verbosity_letters(0xffffffffu), "cdfhbinsE");
    EXPECT_EQ(verbosity_letters(LOG_PRINT), "");
}

// Sets only the addresses, the ports and the start; the method, host, path, tag and byte counts
// keep their defaults, and the tests for missing parts depend on that. Ports and addresses are in
// network byte order, as a sockaddr_in holds them. The age a test sees is its own `now` minus
// `start`.
RequestView sample_request(time_t start) {
    RequestView v;
    v.client.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.5", &v.client.sin_addr);
    v.client.sin_port = htons(40000);
    v.local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &v.local.sin_addr);
    v.local.sin_port = htons(3128);
    v.request_time = start;
    return v;
}

TEST(RequestFilters, ParsedFromWords) {
    auto f = parse_request_filters("  AGE>60 junk dst=Example.COM src=127.0.0.5 age<9 age=3 ");
    // Six words give four filters in the order written: "junk" names no filter and "age=3" has
    // neither "<" nor ">", so both are dropped without an error. The assertion must stop the test
    // on a wrong size, because the lines below index up to f[3].
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].kind, FilterKind::AgeAbove);
    EXPECT_EQ(f[0].seconds, 60);
    EXPECT_EQ(f[1].kind, FilterKind::Destination);
    EXPECT_EQ(f[1].host, "Example.COM");
    EXPECT_EQ(f[2].kind, FilterKind::Source);
    // The address is held in network byte order, just as inet_addr() returns it.
    EXPECT_EQ(f[2].address, inet_addr("127.0.0.5"));
    EXPECT_EQ(f[3].kind, FilterKind::AgeBelow);
    EXPECT_TRUE(parse_request_filters("").empty());
}

TEST(RequestFilters, EveryFilterMustPass) {
    const time_t now = 1000000;
    RequestView old = sample_request(now - 100);
    old.host = "www.example.com";
    RequestView young = sample_request(now - 5);
    young.host = "other.org";
    RequestView hostless = sample_request(now - 100);

    auto f = parse_request_filters("age>60 dst=WWW.Example.com");
    // The old request is 100 seconds old, which is above 60, and its host matches but for the
    // case. The young one, at 5 seconds and with another host, fails both filters. The hostless
    // one passes the age filter and fails on the host alone, which shows that one failed filter is
    // enough.
    EXPECT_TRUE(passes_filters(f, old, now));
    EXPECT_FALSE(passes_filters(f, young, now));
    EXPECT_FALSE(passes_filters(f, hostless, now)) << "a request without a host fails dst=";
    // With no filters nothing can fail, so a plain "requests" command lists everything.
    EXPECT_TRUE(passes_filters({}, young, now));
    EXPECT_TRUE(passes_filters(parse_request_filters("age<10"), young, now));
    EXPECT_FALSE(passes_filters(parse_request_filters("age<10"), old, now));
    EXPECT_TRUE(passes_filters(parse_request_filters("src=127.0.0.5"), old, now));
    EXPECT_FALSE(passes_filters(parse_request_filters("src=127.0.0.6"), old, now));
}

TEST(RequestRecord, AllPartsInOrder) {
    const time_t now = 2000000;
    RequestView v = sample_request(now - 10);
    v.method = "GET";
    v.proto = "http";
    v.host = "a.b";
    v.path = "/x?y";
    v.tag = "TCP_MISS";
    v.doc_size = 5000;
    v.doc_received = 1000;
    v.sent = 500;
    // The rates are averages over the request's whole age: 1000 bytes received in 10 seconds give
    // 100.00 B/s, and 500 sent give 50.00. The "://" belongs to the protocol and is written only
    // when that is known.
    EXPECT_EQ(format_request(v, now),
              "GET http://a.b/x?y\n"
              " 127.0.0.5:40000->127.0.0.1:3128\n"
              " Tag: TCP_MISS\n"
              " Doc size: 5000,\n received: 1000 Bytes (100.00 B/s)\n"
              " sent:     500 Bytes (50.00 B/s)\n"
              " Rq. age: 10\n"
              "---\n");
}

TEST(RequestRecord, UnknownPartsAreLeftOutAndRatesNeedAnAge) {
    const time_t now = 2000000;
    RequestView v = sample_request(now + 3);  // started "after" now: a clock step
    v.sent = 7;
    // The age would be -3, so it is shown as 0 and both rates as 0.00, with no division by it. The
    // first line keeps its newline although method and URL are unknown, and the tag line
    // disappears, but the size and byte lines are written even for zero.
    EXPECT_EQ(format_request(v, now),
              "\n"
              " 127.0.0.5:40000->127.0.0.1:3128\n"
              " Doc size: 0,\n received: 0 Bytes (0.00 B/s)\n"
              " sent:     7 Bytes (0.00 B/s)\n"
              " Rq. age: 0\n"
              "---\n");
}

// The shared base for the report tests: no storages, modules, peers, pool or drops, so each test
// adds just what it checks. The uptime comes to 183845 seconds, that is 2 days, 3 hours, 4 minutes
// and 5 seconds.
StatSnapshot sample_snapshot() {
    StatSnapshot s;
    s.start_time = 1000;
    s.now = 1000 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5;
    s.version = "1.5.24";
    s.clients_number = 2;
    s.stat.peak_clients = 7;
    s.stat.requests = 300;
    s.stat.hits = 75;
    s.stat.icp_requests = 12;
    // The reports divide these minute counts by 60: 120 requests become 2.00 a second, the peak of
    // 180 becomes 3.00, 6 ICP requests 0.10 and their peak 1.00. The current hit rate is 30 of
    // 120, or 25.00 %.
    s.stat.requests_last_min = 120;
    s.stat.hits_last_min = 30;
    s.stat.peak_requests_min = 180;
    s.stat.icp_last_min = 6;
    s.stat.peak_icp_min = 60;
    s.disk_state = "Storages checked";
    return s;
}

// ctime_r() writes local time and ends it with a newline, which is why the expected reports add
// none after the date. The characters are copied into the returned string before `buf` goes away.
std::string ctime_of(time_t t) {
    char buf[64];
    return ctime_r(&t, buf);
}

TEST(TextReport, GeneralPartAndEmptySections) {
    StatSnapshot s = sample_snapshot();
    const int uptime = 2 * 86400 + 3 * 3600 + 4 * 60 + 5;
    char tot_rate[32];
    snprintf(tot_rate, sizeof tot_rate, "%.2f", 300.0 / uptime);
    const std::string expected =
        "## --  General info   --\n"
        "Version      : 1.5.24\n"
        "Uptime       : " + std::to_string(uptime) + "sec, (2day(s), 3hour(s), 4min(s))\n"
        "Last update  : " + ctime_of(s.now) +
        "Clients      : 2 (max: 7)\n"
        "HTTP requests: 300\n"
        "ICP  requests: 12\n"
        "Total hits   : 75\n"
        "Curr.req.rate: 2.00 req/sec (max: 3.00)\n"
        "Tot.req.rate : " + tot_rate + " req/sec\n"
        "Curr.hit.rate: 25.00 %\n"
        "Tot.hit.rate : 25.00 %\n"
        "Curr.icp.rate: 0.10 req/sec (max: 1.00)\n"
        "## --    storages     --\n"
        "Disks msg    : Storages checked\n"
        "## -- end of storages --\n"
        "## --     modules     --\n"
        "## -- end of modules  --\n"
        "## --    icp peers    --\n"
        "## -- end of icp peers--\n";
    EXPECT_EQ(format_text_report(s), expected);
}

TEST(TextReport, OptionalLinesStoragesModulesPeers) {
    StatSnapshot s = sample_snapshot();
    // Clearing every counter leaves the rates with zero requests to divide by, and they must print
    // as 0.00.
    s.stat = {};
    // A start time of 0 counts as not known: the uptime is then 0 seconds, not the time since
    // 1970.
    s.start_time = 0;
    s.pool = true;
    s.pool_idle = 3;
    s.pool_max = 10;
    // Six drops in the minute are printed as 0.10, which is 6 / 60. The drop lines and the thread
    // pool line appear here but not in the general report above, where there were no drops and no
    // pool.
    s.stat.drops_min = 6;
    s.stat.drops = 9;
    // Blocks are 4096 bytes: 6400 free ones are 25.00 Mb, and 6400 of 25600 are 25.00 %. The size
    // of 100.00 MB comes from the byte count, 104857600.
    s.storages.push_back({"/var/cache/s1", 104857600, 25600, 6400, true, 7});
    // A size of -1 leaves the byte size open, so the report works it out from the blocks: 2560 *
    // 4096 bytes are 10.00 MB.
    s.storages.push_back({"/var/cache/auto", -1, 2560, 0, false, -1});
    s.modules.push_back({"quibctl", "Quib controlling module", 6});
    s.modules.push_back({"passwd_file", "Auth", 3});
    // A type number with no name, and an empty description, still give a line: the name is padded
    // to 13 characters, and the type reads "Unknown".
    s.modules.push_back({"odd", "", 12});
    // Hits are shares of the answers, not of the requests sent: 2 of 8 received give 25.00 %, and
    // 1 of the 4 requests that came from the peer gives 25.00 % too. The last field marks a peer
    // as down.
    s.peers.push_back({"parent.lan", 3128, 3130, PEER_PARENT, 10, 8, 2, 4, 1, false});
    s.peers.push_back({"sib.lan", 8080, 0, PEER_SIBLING, 0, 0, 0, 0, 0, true});
    s.peers.push_back({"x.lan", 1, 2, 9, 0, 0, 0, 0, 0, false});
    const std::string r = format_text_report(s);
    EXPECT_NE(r.find("Uptime       : 0sec, (0day(s), 0hour(s), 0min(s))\n"), std::string::npos);
    EXPECT_NE(r.find("Thread pool  : 3 ready to serve (out of 10 max)\n"
                     "Curr.req.rate: 0.00 req/sec (max: 0.00)\n"
                     "Tot.req.rate : 0.00 req/sec\n"
                     "Curr.hit.rate: 0.00 %\n"
                     "Tot.hit.rate : 0.00 %\n"
                     "Cur.drop.rate: 0.10 %\n"
                     "Tot. drops   : 9\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("Storage      : /var/cache/s1\n"
                     "Size         : 100.00 MB\n"
                     "Free blks    : 6400 blks (25.00Mb) 25.00 %\n"
                     "State        : READY\n"
                     "Fileno       : 7\n"
                     "Storage      : /var/cache/auto\n"
                     "Size         : 10.00 MB\n"
                     "Free blks    : 0 blks (0.00Mb) 0.00 %\n"
                     "State        : NOT_READY\n"
                     "Fileno       : -1\n"
                     "## -- end of storages --\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("## --     modules     --\n"
                     "quibctl       Quib controlling module (Independent port listener)\n"
                     "passwd_file   Auth (Authentication)\n"
                     "odd            (Unknown)\n"
                     "## -- end of modules  --\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("Name         : parent.lan 3128 3130\n"
                     "Type         : PARENT\n"
                     "Req. sent    : 10\n"
                     "Answ. recvd  : 8\n"
                     "Hits recvd   : 2 (25.00 %)\n"
                     "Reqs recvd   : 4\n"
                     "Hits sent    : 1 (25.00 %)\n"
                     "Status       : UP\n"
                     "Name         : sib.lan 8080 0\n"
                     "Type         : SIBLING\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("Hits recvd   : 0 (0.00 %)\n"), std::string::npos);
    EXPECT_NE(r.find("Status       : DOWN\n"), std::string::npos);
    EXPECT_NE(r.find("Type         : UNKNOWN\n"), std::string::npos);
}

TEST(HtmlReport, WholeDocument) {
    StatSnapshot s = sample_snapshot();
    s.start_time = 0;
    // Only the totals are cleared. The total hit rate falls to 0.00 % while the current one stays
    // at 25.00 %, since that one uses the counters of the last minute.
    s.stat.requests = 0;
    s.stat.hits = 0;
    s.storages.push_back({"/s1", 1048576, 256, 128, true, 5});
    // For a size of -1 the page shows the block count as well, "512 blks (2.00 MB)", where the
    // text report gives only the megabytes.
    s.storages.push_back({"/s2", -1, 512, 0, false, -1});
    s.modules.push_back({"passwd_file", "Auth", 3});
    s.peers.push_back({"p.lan", 3128, 3130, PEER_SIBLING, 1, 1, 1, 0, 0, false});
    const std::string expected =
        "<html><title>Quib stat</title>\n"
        "<META HTTP-EQUIV=\"Refresh\" CONTENT=\"30\">\n"
        "<body bgcolor=white><table><tr bgcolor=blue><td><font color=yellow>General Info<td>&nbsp</font>\n"
        "<tr><td valign=top>Version<td>1.5.24\n"
        "<tr><td>Uptime<td>0sec, (0day(s), 0hour(s), 0min(s))\n"
        "<tr><td>Last update<td>" + ctime_of(s.now) +
        "<tr><td>Clients<td>2 (max: 7)\n"
        "<tr><td>HTTP requests<td>0\n"
        "<tr><td>ICP  requests<td>12\n"
        "<tr><td>Total hits<td>0\n"
        "<tr><td>Curr.req.rate<td>2.00 req/sec (max: 3.00)\n"
        "<tr><td>Tot.req.rate<td>0.00 req/sec\n"
        "<tr><td>Curr.hit.rate<td>25.00 %\n"
        "<tr><td>Tot.hit.rate<td>0.00 %\n"
        "<tr><td>Curr.icp.rate<td>0.10 req/sec (max: 1.00)\n"
        "<tr bgcolor=blue><td><font color=yellow>Storages</font><td>&nbsp\n"
        "<tr><td>Disks msg<td>Storages checked\n"
        "<tr><td><b>Storage<td><b>/s1\n"
        "<tr><td>Size<td>1.00 MB\n"
        "<tr><td>Free blks<td>128 blks (0.50Mb) 50.00 %\n"
        "<tr><td>State<td>READY\n"
        "<tr><td>Fileno<td>5\n"
        "<tr><td><b>Storage<td><b>/s2\n"
        "<tr><td>Size<td>512 blks (2.00 MB)\n"
        "<tr><td>Free blks<td>0 blks (0.00Mb) 0.00 %\n"
        "<tr><td>State<td><font color=red>NOT_READY</font>\n"
        "<tr><td>Fileno<td>-1\n"
        "<tr bgcolor=blue><td><font color=yellow>Module</font><td><font color=yellow>Type</font>\n"
        "<tr><td>passwd_file  <td>Auth (Auhtentication)\n"
        "<tr bgcolor=blue><td><font color=yellow>icp peers</font><td><font color=yellow>&nbsp</font>"
        "<tr><td><b>Name<td><b>p.lan 3128 3130\n"
        "<tr><td>Type<td>SIBLING\n"
        "<tr><td>Req. sent<td>1\n"
        "<tr><td>Answ. recvd<td>1\n"
        "<tr><td>Hits recvd<td>1 (100.00 %)\n"
        "<tr><td>Reqs recvd<td>0\n"
        "<tr><td>Hits sent<td>0 (0.00 %)\n"
        "<tr><td>Status<td>UP\n"
        "</table></body></html>\n";
    EXPECT_EQ(format_html_report(s, 30), expected);
    // The second argument is the refresh interval in seconds; 0 leaves the whole META line out, so
    // the page does not reload itself.
    EXPECT_EQ(format_html_report(s, 0).find("META"), std::string::npos);
}

TEST(Reports, LongTextsAreNotCut) {
    StatSnapshot s = sample_snapshot();
    const std::string path(5000, 'p');
    s.storages.push_back({path, 0, 0, 0, true, 3});
    // The newline in the searched text matters: it shows that the path's last character was
    // written and not just a long beginning.
    EXPECT_NE(format_text_report(s).find("Storage      : " + path + "\n"), std::string::npos);
    EXPECT_NE(format_html_report(s, 0).find("<b>" + path + "\n"), std::string::npos);

    RequestView v = sample_request(0);
    v.path = "/" + std::string(3000, 'q');
    // With neither method nor host the record begins with the path itself, hence position 0.
    EXPECT_EQ(format_request(v, 0).find(*v.path + "\n"), 0u);
}

TEST(Metrics, FamiliesLabelsAndAnswers) {
    // Backslash, double quote and newline each become a two-character escape. A raw quote would
    // end the label early, and a raw newline would split the sample line.
    EXPECT_EQ(escape_label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");

    MetricsSnapshot m;
    m.stat.version = "1.5.24";
    m.stat.stat.requests = 7;
    m.stat.storages.push_back({"/var/cache/\"q\"", 0, 100, 25, true, 3});
    m.groups.push_back({"lan", 5, 1000});
    m.tags.push_back({"TCP_HIT", 2, 300, 0});
    const std::string text = format_metrics(m);
    EXPECT_NE(text.find("# HELP quib_http_requests_total HTTP requests served.\n"
                        "# TYPE quib_http_requests_total counter\nquib_http_requests_total 7\n"),
              std::string::npos) << text;
    // Free space is stored in blocks but exported in bytes: 25 * 4096 = 102400. The quotes in the
    // storage's name arrive escaped inside the label.
    EXPECT_NE(text.find("quib_storage_free_bytes{storage=\"/var/cache/\\\"q\\\"\"} 102400\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("quib_group_sent_bytes_total{group=\"lan\"} 1000\n"), std::string::npos);
    EXPECT_NE(text.find("quib_requests_by_tag_total{tag=\"TCP_HIT\"} 2\n"), std::string::npos);
    EXPECT_EQ(text.find("quib_worker_pool"), std::string::npos) << "no pool, no pool figures";

    struct Case {
        const char *head;
        const char *status;
    };
    // The query after "?" is ignored, but the path must otherwise match whole, so "/status/x" is
    // not found. A known path with an unsupported method gives 405, and a request line without a
    // version, or an empty one, gives 400.
    for (const Case &c : {Case{"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
                          Case{"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
                          Case{"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
                          Case{"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
                          Case{"GET /status HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/html"},
                          Case{"GET /status/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
                          Case{"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
                          Case{"GET /metrics\r\n\r\n", "HTTP/1.1 400 "},
                          Case{"\r\n\r\n", "HTTP/1.1 400 "}}) {
        const std::string a = metrics_answer(c.head, "body\n");
        // rfind() from position 0 can match only at the very start, so the answer has to begin
        // with this status.
        EXPECT_EQ(a.rfind(c.status, 0), 0u) << c.head << a;
    }
    const std::string head_only = metrics_answer("HEAD /metrics HTTP/1.1\r\n\r\n", "body\n");
    // HEAD announces the length GET would have, 5 for "body" and its newline, but sends no body.
    EXPECT_NE(head_only.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(head_only.find("body"), std::string::npos);
}

// The pages are passed as functions so that making one costs nothing unless it is asked for. GET
// and HEAD of /status each call the status maker, hence 2, and the unknown path calls neither.
TEST(StatusPage, OnlyTheAskedPageIsMade) {
    int metrics = 0, status = 0;
    const auto m = [&] { ++metrics; return std::string("m\n"); };
    const auto st = [&] { ++status; return std::string("<!DOCTYPE html>"); };
    EXPECT_EQ(listener_answer("GET /status HTTP/1.0\r\n\r\n", m, st).find("<!DOCTYPE html>") != std::string::npos,
              true);
    EXPECT_EQ(listener_answer("HEAD /status HTTP/1.0\r\n\r\n", m, st).find("<!DOCTYPE"), std::string::npos);
    listener_answer("GET /nothing HTTP/1.0\r\n\r\n", m, st);
    EXPECT_EQ(metrics, 0);
    EXPECT_EQ(status, 2);
}

TEST(StatusPage, HistoryKeepsOneSampleAMinuteForAnHour) {
    StatusHistory h;
    // Rounded down to a full minute, so t0 + i * 60 opens a new minute each time and the 30
    // seconds added below stay inside it.
    const time_t t0 = 1700000000 / 60 * 60;
    EXPECT_TRUE(h.wants(t0));
    for (int i = 0; i < 90; ++i) {
        StatusSample s;
        s.at = t0 + i * 60;
        EXPECT_TRUE(h.wants(s.at));
        s.requests = i;
        h.offer(s);
        s.at += 30;  // later in the same minute: not kept
        EXPECT_FALSE(h.wants(s.at));
        // A marker: if the second offer of a minute were kept, -1 would replace a count or the
        // steps between samples would no longer be 60 seconds.
        s.requests = -1;
        h.offer(s);
    }
    const std::vector<StatusSample> last = h.last_hour(t0 + 89 * 60);
    // Both ends of the hour count: from minute 29 to minute 89 makes 61 samples, and the 29 older
    // ones are left out.
    ASSERT_EQ(last.size(), 61u);
    EXPECT_EQ(last.front().requests, 29);
    EXPECT_EQ(last.back().requests, 89);
    for (size_t i = 1; i < last.size(); ++i) EXPECT_EQ(last[i].at - last[i - 1].at, 60);
}

TEST(StatusPage, ChartDrawsEachSeriesAcrossTheHour) {
    const time_t now = 1700000000;
    // Both series share one scale, whose top is the largest value of either. With 10 at y 22 and 0
    // at y 116, the 5 of "b" lies halfway, at 69. The hour runs from x 8 to x 332.
    const std::string two = svg_chart("T <x>", "", now, {now - 3600, now},
                                      {{"a", "#123456", {0, 10}}, {"b", "#654321", {5}}});
    EXPECT_NE(two.find("<title>T &lt;x&gt;</title>"), std::string::npos) << two;
    EXPECT_NE(two.find("max 10"), std::string::npos) << two;
    // a: from the left end at the bottom to the right end at the top.
    EXPECT_NE(two.find("stroke=\"#123456\" points=\"8.0,116.0 332.0,22.0\""), std::string::npos) << two;
    // b has one value: a dot at the hour's start.
    EXPECT_NE(two.find("<circle cx=\"8.0\" cy=\"69.0\" r=\"3\" fill=\"#654321\"/>"), std::string::npos) << two;
    const std::string bytes = svg_chart("B", "B", now, {now}, {{"x", "#000000", {3.0 * 1048576}}});
    EXPECT_NE(bytes.find("max 3.0 MB"), std::string::npos) << bytes;
    // With no samples the chart is still produced, only without a line or a dot.
    const std::string empty = svg_chart("E", "", now, {}, {{"x", "#000000", {}}});
    EXPECT_EQ(empty.find("<polyline"), std::string::npos);
    EXPECT_EQ(empty.find("<circle"), std::string::npos);
}

TEST(StatusPage, TagsFromTheCache) {
    EXPECT_TRUE(tag_is_from_cache("TCP_HIT"));
    EXPECT_TRUE(tag_is_from_cache("TCP_REFRESH_HIT"));
    EXPECT_FALSE(tag_is_from_cache("TCP_MISS"));
    // A request may have no tag yet; null counts as not from the cache.
    EXPECT_FALSE(tag_is_from_cache(nullptr));
}

}  // namespace
