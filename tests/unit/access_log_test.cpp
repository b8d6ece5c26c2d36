// The access-log line and its writing through log_access.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "cache_test_util.h"
#include "log/access_log.h"
#include "module_test_util.h"
#include "quib/cache.h"
#include "quib/request.h"

namespace {

// Checks the access-log text from two sides. Most tests fill in a request by hand and compare, or
// search, the string that format_access_line or format_icp_line returns; the last one sends a
// request through log_access into a temporary file and reads the lines back. LoggedRequest and
// AvList own the allocated strings and header lists for the length of a test. module_calls is
// shared state that record_log appends to, so a test that reads it clears it before logging.
std::vector<std::string> module_calls;

// A logger module: what the core's logger chain hands it.
int record_log(int elapsed_ms, request *rq, mem_obj *obj) {
    // An absent tag is written as empty text, because a std::string cannot be built from a null
    // pointer. Of the object only its presence is kept, which gives entries such as "7 TCP_HIT
    // obj".
    module_calls.push_back(std::to_string(elapsed_ms) + " " + (rq->tag ? rq->tag : "") +
                           (obj ? " obj" : " none"));
    return 0;
}

// The copy has to come from xmalloc because LoggedRequest::set releases the old field with xfree.
// The extra byte holds the terminator, and s must not be null.
char *dup(const char *s) {
    auto *p = static_cast<char *>(xmalloc(static_cast<int>(strlen(s) + 1), "test"));
    strcpy(p, s);
    return p;
}

// A finished request as the engines leave it.
struct LoggedRequest {
    // Value-initialised, so a field that a test leaves alone is null or zero. set() relies on that
    // when it frees a field for the first time.
    request rq{};
    // A null argument leaves that part of the URL null, which is how the test of absent fields
    // gets its NULL placeholders. The client address is fixed, so expected lines can spell out
    // 10.1.2.3.
    LoggedRequest(const char *proto, const char *host, const char *path) {
        rq.client_sa.sin_family = AF_INET;
        inet_pton(AF_INET, "10.1.2.3", &rq.client_sa.sin_addr);
        if (proto) rq.url.proto = dup(proto);
        if (host) rq.url.host = dup(host);
        if (path) rq.url.path = dup(path);
    }
    ~LoggedRequest() { free_request(&rq); }
    // The old text is freed before the new one is copied, so a field may be set repeatedly, but
    // value must not point into the field itself.
    void set(char *&field, const char *value) {
        xfree(field);
        field = dup(value);
    }
};

// Frees the header list on leaving the scope. Tests pass the address of list, which starts as null
// for an empty list.
struct AvList {
    av *list = nullptr;
    ~AvList() { free_av_list(list); }
};

// With no user the line shows "-", and with no headers the type falls back to text/html. The
// milliseconds argument is left out here and prints as .000.
TEST(AccessLogLine, DeniedRequest) {
    LoggedRequest r("http", "example.com", "/x");
    r.set(r.rq.method, "GET");
    r.set(r.rq.tag, "TCP_DENIED");
    r.set(r.rq.hierarchy, "NULL");
    r.set(r.rq.source, "DENY_TIME");
    r.rq.code = 555;
    EXPECT_EQ(
        "1700000000.000 0 10.1.2.3 TCP_DENIED/555 0 GET http://example.com/x - NULL/DENY_TIME "
        "text/html\n",
        quib::format_access_line(1700000000, 0, r.rq, nullptr));
}

// The port shows only when it differs from the usual one of the scheme: 80 is dropped for http and
// 21 for ftp, while 8080 and 2121 stay. A CONNECT logs host and port without scheme or path, even
// for port 443.
TEST(AccessLogLine, MillisecondsPortsAndTunnels) {
    struct Case {
        const char *proto;
        uint16_t port;
        int meth;
        const char *logged;
    };
    const Case cases[] = {
        {"http", 80, METH_GET, " http://h.test/p "},
        {"http", 8080, METH_GET, " http://h.test:8080/p "},
        {"ftp", 21, METH_GET, " ftp://h.test/p "},
        {"ftp", 2121, METH_GET, " ftp://h.test:2121/p "},
        {"https", 443, METH_CONNECT, " h.test:443 "},
        {nullptr, 8443, METH_CONNECT, " h.test:8443 "},
    };
    for (const Case &c : cases) {
        LoggedRequest r(c.proto, "h.test", "/p");
        r.rq.url.port = c.port;
        r.rq.meth = c.meth;
        const std::string line = quib::format_access_line(1700000000, 3, r.rq, nullptr, 42);
        // 42 milliseconds must be padded to three digits, as .042. Searching backwards from
        // position 0 can match only at the start of the line.
        EXPECT_EQ(0u, line.rfind("1700000000.042 3 ", 0)) << line;
        EXPECT_NE(std::string::npos, line.find(c.logged)) << line;
    }
}

TEST(AccessLogLine, ServedRequestWithObject) {
    LoggedRequest r("http", "origin.test", "/a b?q=1&r=~x");
    r.set(r.rq.method, "GET");
    r.set(r.rq.tag, "TCP_MISS");
    r.set(r.rq.hierarchy, "DIRECT");
    r.set(r.rq.source, "origin.test");
    r.set(r.rq.user, "alice");
    r.rq.code = 200;
    r.rq.sent = 12345;
    AvList h;
    put_av_pair(&h.list, "HTTP/1.1", "200 OK");
    // The lower-case name must still be found, and the value is cut at the semicolon, leaving
    // text/plain.
    put_av_pair(&h.list, "content-type:", "text/plain; charset=utf-8");
    EXPECT_EQ(
        "1.000 250 10.1.2.3 TCP_MISS/200 12345 GET http://origin.test/a%20b?q=1&r=~x "
        "alice DIRECT/origin.test text/plain\n",
        quib::format_access_line(1, 250, r.rq, h.list));
}

TEST(AccessLogLine, PathAsReceivedWithOnlyWhatBreaksTheLineEscaped) {
    struct Case {
        const char *path;
        const char *logged;
    };
    const Case cases[] = {
        {"/sp%20ace", " http://h.test/sp%20ace "},            // sent encoded: once
        {"/q?a=b&c=%41#f", " http://h.test/q?a=b&c=%41#f "},
        {"/a b", " http://h.test/a%20b "},                      // a blank would split the field
        {"/x\ty\r\nz\x7f", " http://h.test/x%09y%0D%0Az%7F "},
        {"/caf\xc3\xa9", " http://h.test/caf%C3%A9 "},
        {"/100%", " http://h.test/100% "},
    };
    for (const Case &c : cases) {
        LoggedRequest r("http", "h.test", c.path);
        const std::string line = quib::format_access_line(1, 0, r.rq, nullptr);
        EXPECT_NE(std::string::npos, line.find(c.logged)) << c.path << ": " << line;
        // The only newline is the one that ends the line, so the carriage return and newline
        // inside a path did not split it.
        EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n')) << line;
    }
}

// sent_status overrides code once it is set: the same request logs 200 while it is zero and 206
// afterwards.
TEST(AccessLogLine, StatusTheClientWasSent) {
    LoggedRequest r("http", "h.test", "/p");
    r.set(r.rq.tag, "TCP_HIT");
    r.rq.code = 200;
    EXPECT_NE(std::string::npos, quib::format_access_line(1, 0, r.rq, nullptr).find(" TCP_HIT/200 "));
    r.rq.sent_status = 206;
    EXPECT_NE(std::string::npos, quib::format_access_line(1, 0, r.rq, nullptr).find(" TCP_HIT/206 "));
}

TEST(AccessLogLine, IcpQuery) {
    EXPECT_EQ("1700000000.007 2 127.0.0.9 ICP_HIT/000 49 ICP_QUERY http://h.test/a%20b?c - NONE/- -\n",
              quib::format_icp_line(1700000000, 7, 2, "127.0.0.9", "ICP_HIT", 49, "http://h.test/a b?c"));
    // An error answer to a datagram without a URL.
    EXPECT_EQ("1.000 0 ::1 ICP_ERR/000 20 ICP_QUERY - - NONE/- -\n",
              quib::format_icp_line(1, 0, 0, "::1", "ICP_ERR", 20, ""));
}

TEST(AccessLogLine, AbsentAndOddFields) {
    LoggedRequest r(nullptr, nullptr, nullptr);
    // A negative byte count is logged as 0.
    r.rq.sent = -5;
    EXPECT_EQ("5.000 0 10.1.2.3 NULL/0 0 NULL NULL://NULL/ - NULL/NULL text/html\n",
              quib::format_access_line(5, 0, r.rq, nullptr));

    // The URL is logged whole; the type is cut at 39 and at a blank.
    LoggedRequest l("http", "h", ("/" + std::string(300, 'p')).c_str());
    AvList h;
    put_av_pair(&h.list, "Content-Type:", (std::string(50, 't') + " x").c_str());
    std::string line = quib::format_access_line(5, 0, l.rq, h.list);
    std::string url = "http://h/" + std::string(300, 'p');
    EXPECT_NE(std::string::npos, line.find(" " + url + " - ")) << line;
    EXPECT_NE(std::string::npos, line.find(" NULL/NULL " + std::string(39, 't') + "\n")) << line;

    // Control characters in outside text cannot break the line.
    LoggedRequest c("http", "h\r\nx", "/");
    c.set(c.rq.user, "bob\n1 2 forged");
    line = quib::format_access_line(5, 0, c.rq, nullptr);
    EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n'));
    // In the host and the user each control character becomes one question mark, unlike in the
    // path, where it is percent-encoded. Blanks in the user name stay.
    EXPECT_NE(std::string::npos, line.find(" http://h??x/ bob?1 2 forged ")) << line;
}

TEST(LogAccess, WritesOneLinePerRequestAfterTheModules) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/quib-access-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/access.log";
    open_access_log(path.c_str(), 0);

    LoggedRequest r("ftp", "ftp.test", "/pub/f");
    r.set(r.rq.method, "GET");
    r.set(r.rq.tag, "TCP_HIT");
    r.rq.code = 200;
    quib_test::TestModules mods;
    mods.add<log_module>(MODULE_LOG, "calls", [](log_module &m) { m.mod_log = record_log; });
    cache_test::TestUrl u("ftp", "ftp.test", 21, "/pub/f");
    mem_obj *obj = cache_test::private_obj(&u.u);
    ASSERT_TRUE(obj);
    put_av_pair(&obj->headers, "Content-Type:", "application/octet-stream");
    module_calls.clear();
    // time() reads a coarse clock that may lag the stamp's clock: compare
    // with the same clock the line is stamped from.
    auto realtime = [] {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
    };
    // Rounded down because the stamp carries only milliseconds: a line written at 12.3457 is
    // stamped 12.345, which would be less than an unrounded start of 12.3456.
    const double before = std::floor(realtime());
    log_access(7, &r.rq, obj);
    log_access(0, &r.rq, nullptr);
    log_access(0, nullptr, nullptr);  // nothing without a request
    // The log is closed before the file is read back below.
    close_access_log();
    leave_obj(obj);

    EXPECT_EQ((std::vector<std::string>{"7 TCP_HIT obj", "0 TCP_HIT none"}), module_calls);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Stops the test here on a wrong count, since the checks below index both lines.
    ASSERT_EQ(2u, lines.size());
    // Seconds and milliseconds of the moment of writing.
    const double stamp = std::stod(lines[0].substr(0, lines[0].find(' ')));
    // The stamp ends in a dot and three digits, so the dot stands four characters before the first
    // blank.
    EXPECT_EQ(lines[0][lines[0].find(' ') - 4], '.') << lines[0];
    EXPECT_LE(before, stamp);
    EXPECT_GE(realtime(), stamp);
    EXPECT_NE(std::string::npos,
              lines[0].find(" 7 10.1.2.3 TCP_HIT/200 0 GET ftp://ftp.test/pub/f - NULL/NULL "
                            "application/octet-stream"));
    EXPECT_NE(std::string::npos, lines[1].find(" NULL/NULL text/html"));
    // rmdir removes only an empty directory, so the file goes first.
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
