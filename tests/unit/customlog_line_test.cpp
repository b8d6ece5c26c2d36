// Line formatting of the custom access log.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "customlog_line.h"
#include "quib/request.h"
#include "quib/util.h"

namespace {

using customlog::format_line;

// The request fields are non-const pointers, while the tests pass literals and the text of local
// strings. The formatter may read them but must not write to them or free them.
char *text(const char *s) { return const_cast<char *>(s); }

// A finished request as the session leaves it; strings are literals, the
// header list is the only owned part.
struct TestRequest {
    request rq {};
    TestRequest() {
        rq.client_sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.9", &rq.client_sa.sin_addr);
        rq.my_sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &rq.my_sa.sin_addr);
        rq.my_sa.sin_port = htons(3128);
        rq.method = text("GET");
        rq.url.proto = text("http");
        rq.url.host = text("example.test");
        rq.url.path = text("/index.html");
        rq.url.httpv = text("HTTP/1.1");
        rq.code = 200;
        rq.sent = 1234;
    }
    ~TestRequest() { free_av_list(rq.av_pairs); }
    void header(const char *name, const char *value) { put_av_pair(&rq.av_pairs, name, value); }
};

// A fixed time in UTC so %t is predictable.
constexpr time_t kNow = 1700000000;  // 14/Nov/2023:22:13:20 UTC

class CustomLogLine : public ::testing::Test {
protected:
    // %t is printed in local time. tzset makes the C library take up the changed TZ before the
    // first line is formatted.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    TestRequest r;
};

TEST_F(CustomLogLine, CommonLogLayout) {
    r.rq.user = text("alice");
    EXPECT_EQ(format_line("%h %l %u [%t] \"%r\" %s %b", r.rq, kNow),
              "127.0.0.9 - alice [14/Nov/2023:22:13:20 UTC] "
              "\"GET http://example.test/index.html HTTP/1.1\" 200 1234");
}

// Unset values print as "-", except that %k and %m give "NONE". An unknown directive leaves its
// letter, so "%x" gives "x", and a lone % at the end vanishes. Braces before t hold a strftime
// pattern.
TEST_F(CustomLogLine, SimpleDirectives) {
    struct Case {
        const char *format;
        const char *expected;
    } cases[] = {
        {"%a", "127.0.0.9"},
        {"%A", "127.0.0.1:3128"},
        {"%B", "1234"},
        {"%k %m", "NONE NONE"},
        {"%u", "-"},
        {"%d", "-"},
        {"%%", "%"},
        {"%x", "x"},
        {"100%", "100"},
        {"%{%Y-%m-%d}t", "2023-11-14"},
        {"%{User-Agent}i", "-"},
        {"%{}i", "-"},
        {"%U", "-"},
    };
    for (const auto &c : cases) EXPECT_EQ(format_line(c.format, r.rq, kNow), c.expected) << c.format;
}

TEST_F(CustomLogLine, CacheResultAndStatus) {
    r.rq.tag = text("TCP_MISS");
    r.rq.hierarchy = text("DIRECT");
    r.rq.source = text("127.0.0.5");
    EXPECT_EQ(format_line("%m/%k %d", r.rq, kNow), "TCP_MISS/DIRECT 127.0.0.5");
    // A status of zero means there is no status to show, so a dash appears instead of the number.
    r.rq.code = 0;
    EXPECT_EQ(format_line("%s", r.rq, kNow), "-");
}

// Headers are stored with their colon but asked for without it, and case is ignored. The backslash
// in the last name is taken as part of the name, so nothing matches it.
TEST_F(CustomLogLine, RequestHeaders) {
    r.header("Host:", "example.test");
    r.header("User-Agent:", "curl/7.88");
    EXPECT_EQ(format_line("%{user-agent}i|%{Host}i|%{Refer\\er}i", r.rq, kNow),
              "curl/7.88|example.test|-");
}

TEST_F(CustomLogLine, AbsentRequestLinePartsHaveStandIns) {
    r.rq.method = nullptr;
    r.rq.url.proto = nullptr;
    r.rq.url.host = nullptr;
    r.rq.url.path = nullptr;
    r.rq.url.httpv = nullptr;
    EXPECT_EQ(format_line("%r", r.rq, kNow), "NULL NULL://NULL/ HTTP/1.0");
}

// %R takes host and path from the orig_ fields and shares the method, protocol and version with
// %r. Without those fields it falls back to the current URL.
TEST_F(CustomLogLine, RedirectedRequestShowsBothUrls) {
    r.rq.orig_host = text("client.test");
    r.rq.orig_path = text("/asked");
    EXPECT_EQ(format_line("%r|%R", r.rq, kNow),
              "GET http://example.test/index.html HTTP/1.1|GET http://client.test/asked HTTP/1.1");
    r.rq.orig_host = nullptr;
    r.rq.orig_path = nullptr;
    EXPECT_EQ(format_line("%R", r.rq, kNow), "GET http://example.test/index.html HTTP/1.1");
}

TEST_F(CustomLogLine, LongPathIsCutAt128) {
    // The path has 201 characters; the first 128 are the slash and 127 letters. The limit holds
    // for the path alone, so the version still follows it, in both directives.
    const std::string path = "/" + std::string(200, 'p');
    r.rq.url.path = text(path.c_str());
    r.rq.orig_host = text("o.test");
    r.rq.orig_path = text(path.c_str());
    const std::string cut = path.substr(0, 128);
    EXPECT_EQ(format_line("%r", r.rq, kNow), "GET http://example.test" + cut + " HTTP/1.1");
    EXPECT_EQ(format_line("%R", r.rq, kNow), "GET http://o.test" + cut + " HTTP/1.1");
}

// The limit covers the finished line: "x" plus 254 letters makes 255, leaving no room for the
// "yyy" after the directive.
TEST_F(CustomLogLine, LineIsCutAt255) {
    const std::string long_agent(400, 'a');
    r.header("User-Agent:", long_agent.c_str());
    const std::string line = format_line("x%{User-Agent}iyyy", r.rq, kNow);
    EXPECT_EQ(line.size(), customlog::kMaxLine);
    EXPECT_EQ(line, "x" + std::string(254, 'a'));
    const std::string literal(300, 'z');
    EXPECT_EQ(format_line(literal, r.rq, kNow).size(), customlog::kMaxLine);
}

// The name is the decoded text before the colon. Credentials that give no name, whether another
// scheme, an empty value or a missing colon, show "?", which keeps them apart from a request
// without the header, shown as "-".
TEST_F(CustomLogLine, BasicAuthorizationUser) {
    struct Case {
        const char *header;   // nullptr: no Authorization header
        const char *expected;
    } cases[] = {
        {"Basic YWxpY2U6c2VjcmV0", "alice"},   // alice:secret
        {"basic   Ym9iOg==", "bob"},          // bob:
        {"Basic YWxpY2U=", "?"},               // alice, no colon
        {"Basic", "?"},
        {"Basic   ", "?"},
        {"Digest username=\"x\"", "?"},
        {nullptr, "-"},
    };
    for (const auto &c : cases) {
        TestRequest t;
        if (c.header) t.header("Authorization:", c.header);
        EXPECT_EQ(format_line("%U", t.rq, kNow), c.expected) << (c.header ? c.header : "none");
    }
}

TEST_F(CustomLogLine, ClientTextIsEscaped) {
    // The literal is split before "e" because a hex escape takes in each hex digit that follows:
    // "\x7fe" would be one escape.
    r.header("User-Agent:", "a\"b\\c\nd\x01\x7f" "e");
    r.rq.user = text("ev\"il");
    r.rq.url.path = text("/x\"y\r\n");
    // "evil\nfake:" hidden in the user part of the credentials
    r.header("Authorization:", "Basic ZXZpbApmYWtlOnB3");
    EXPECT_EQ(format_line("%{User-Agent}i", r.rq, kNow), "a\\x22b\\x5Cc\\x0Ad\\x01\\x7Fe");
    EXPECT_EQ(format_line("%u", r.rq, kNow), "ev\\x22il");
    EXPECT_EQ(format_line("%r", r.rq, kNow), "GET http://example.test/x\\x22y\\x0D\\x0A HTTP/1.1");
    // The decoded name is escaped too, so the newline inside it cannot begin a second log line.
    EXPECT_EQ(format_line("%U", r.rq, kNow), "evil\\x0Afake");
    // A format of its own is no format string: "%n" of the client stays text.
    r.rq.user = text("%n%s%x");
    EXPECT_EQ(format_line("%u", r.rq, kNow), "%n%s%x");
}

// The limit is for the whole output, not for the added part. "12" and "a" make 3, and the
// four-character escape would reach 7, over 5, so it is left out whole and the call returns false.
// An exact fit of 4 is accepted.
TEST(CustomLogEscape, EscapeIsNeverCutInHalf) {
    std::string out = "12";
    EXPECT_FALSE(customlog::append_escaped(out, "a\"", 5));
    EXPECT_EQ(out, "12a");
    out.clear();
    EXPECT_TRUE(customlog::append_escaped(out, "\"", 4));
    EXPECT_EQ(out, "\\x22");
}

}  // namespace
