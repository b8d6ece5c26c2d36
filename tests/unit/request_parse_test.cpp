// Incremental request parsing: request line, header lines and body start.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "parse_test_util.h"
#include "quib/log.h"
#include "quib/request.h"

using quib_test::str_or_null;

// Built on the first call and handed out by reference, so all callers share one vector and the
// setup order of static objects in different source files does not matter.
std::vector<quib_test::Page> &quib_test::pages() {
    static std::vector<Page> recorded;
    return recorded;
}

// Plug-ins written in C see these records through quib/request.h.
static_assert(std::is_standard_layout_v<request>);
static_assert(std::is_standard_layout_v<url>);

namespace {

// A request as the session holds it: zeroed, released at the end.
struct Request {
    request rq{};
    Request() { rq.listen_so = -1; }
    ~Request() { free_request(&rq); }
};

// A text has to give the same outcome both ways, because a line, or even a CR LF pair, may be cut
// between two reads.
enum class Feed { AllAtOnce, ByteByByte };

// Feeds `text` the way the session does: the buffer grows, stays
// zero-terminated after the data, and check_headers runs after every read.
// Byte by byte stops feeding once the headers are done (the session reads a
// body itself), so the body then holds the bytes that arrived with the end
// of the headers.
int feed(request *rq, const std::string &text, Feed how, int *checked_out = nullptr) {
    // buf lives only for this call while the tests read rq afterwards, so they depend on rq
    // keeping its strings apart from the buffer. append may also move the storage between two
    // calls; checked survives this because it counts bytes and is no pointer.
    std::string buf;
    int checked = 0;
    int rc = 0;
    // An empty text gives a step of 0, which cannot loop forever: 0 < 0 is false at once, so
    // check_headers is not called and feed returns 0.
    size_t step = how == Feed::AllAtOnce ? text.size() : 1;
    for (size_t pos = 0; pos < text.size() && !rq->headers_done; pos += step) {
        buf.append(text, pos, step);
        rc = check_headers(rq, buf.data(), buf.data() + buf.size(), &checked, -1);
        if (rc != 0) break;
    }
    if (checked_out) *checked_out = checked;
    return rc;
}

// Order and repeated names are kept, and a name still has its colon, as in "Host:". Both strings
// of an entry must be non-null, since a std::string is built from each.
std::vector<std::pair<std::string, std::string>> headers_of(const request &rq) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const av *a = rq.av_pairs; a; a = a->next) out.emplace_back(a->attr, a->val);
    return out;
}

// Takes the length from used rather than from a terminator, so zero bytes in a body count. A
// missing buffer also gives an empty string; a test that must tell the two apart checks data
// itself.
std::string body_of(const request &rq) {
    return rq.data ? std::string(rq.data->data, static_cast<size_t>(rq.data->used)) : "";
}

// Everything the parser decides, for comparing two runs.
std::string summary(const request &rq) {
    // Null strings go through str_or_null because streaming a null char pointer is undefined.
    // std::hex stays in force until changed, hence std::dec right after the flags. The body and
    // leave_to_read are left out: they depend on how many bytes came with the headers, so two
    // correct runs may differ there.
    std::ostringstream s;
    s << rq.headers_done << ' ' << str_or_null(rq.method) << ' ' << rq.meth << ' '
      << str_or_null(rq.url.proto) << ' ' << str_or_null(rq.url.host) << ' ' << rq.url.port << ' '
      << str_or_null(rq.url.path) << ' ' << str_or_null(rq.url.httpv) << ' ' << rq.http_major
      << '.' << rq.http_minor << " off=" << rq.headers_off << std::hex << " flags=" << rq.flags
      << std::dec << " cl=" << rq.content_length << " ims=" << rq.if_modified_since
      << " age=" << rq.max_age << " stale=" << rq.max_stale << " fresh=" << rq.min_fresh
      << " range=" << rq.range_from << '-' << rq.range_to;
    for (const auto &[a, v] : headers_of(rq)) s << " [" << a << '|' << v << ']';
    return s.str();
}

struct HeaderCase {
    const char *name;
    std::string text;
    uint32_t flags;  // expected RQ_* bits
};

const std::string kLine = "GET http://HostA:8080/a?b HTTP/1.1\r\n";

// Each text is parsed twice. The whole-text run is checked against the row's flags; the byte-wise
// run is checked against the first through summary, which prints the flags too, so both are
// covered.
TEST(CheckHeaders, HeadersTheProxyActsOn) {
    // Points that are easy to miss: a suffix range still sets RQ_HAS_RANGE, while a unit other
    // than bytes leaves it clear. A lifetime that does not parse leaves its bit clear and is no
    // error. Names match in full only, so Hostname is not Host. A missing Host line is accepted
    // here even with HTTP/1.1.
    const HeaderCase cases[] = {
        {"host and close", kLine + "Host: hosta:8080\r\nConnection: Close\r\n\r\n",
         RQ_HAS_HOST | RQ_HAS_CLOSE_CONNECTION},
        {"keep-alive is not close", kLine + "Connection: keep-alive\r\n\r\n", 0},
        {"authorization", kLine + "Authorization: Basic dTpw\r\n\r\n", RQ_HAS_AUTHORIZATION},
        {"proxy-authorization is another header", kLine + "Proxy-Authorization: Basic x\r\n\r\n",
         0},
        {"pragma anywhere", kLine + "Pragma: foo, No-Cache\r\n\r\n", RQ_HAS_NO_CACHE},
        {"no-store", kLine + "Cache-Control: no-store\r\n\r\n", RQ_HAS_NO_STORE},
        {"no-cache", kLine + "cache-control:no-cache\r\n\r\n", RQ_HAS_NO_CACHE},
        {"no-transform", kLine + "Cache-Control: no-transform\r\n\r\n", RQ_HAS_NO_TRANSFORM},
        {"only-if-cached", kLine + "Cache-Control: only-if-cached\r\n\r\n",
         RQ_HAS_ONLY_IF_CACHED},
        {"every directive", kLine + "Cache-Control: max-age=0, No-Cache\r\n\r\n",
         RQ_HAS_MAX_AGE | RQ_HAS_NO_CACHE},
        {"malformed lifetime is none", kLine + "Cache-Control: max-age=1x, min-fresh=-3\r\n\r\n", 0},
        {"quoted lifetime", kLine + "Cache-Control: only-if-cached, max-age=\"5\"\r\n\r\n",
         RQ_HAS_ONLY_IF_CACHED | RQ_HAS_MAX_AGE},
        {"max-age without a number", kLine + "Cache-Control: max-age\r\n\r\n", 0},
        {"max-stale alone", kLine + "Cache-Control: max-stale\r\n\r\n", RQ_HAS_MAX_STALE},
        {"max-stale spaced", kLine + "Cache-Control: max-stale = 30\r\n\r\n", RQ_HAS_MAX_STALE},
        {"min-fresh", kLine + "Cache-Control: min-fresh=5\r\n\r\n", RQ_HAS_MIN_FRESH},
        {"range", kLine + "Range: bytes=0-99\r\n\r\n", RQ_HAS_RANGE},
        {"open range", kLine + "Range: bytes=500-\r\n\r\n", RQ_HAS_RANGE},
        {"suffix range", kLine + "Range: bytes=-500\r\n\r\n", RQ_HAS_RANGE},
        {"not a byte range", kLine + "Range: items=1-2\r\n\r\n", 0},
        {"content length", "POST http://h/ HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
         RQ_HAS_CONTENT_LEN},
        {"if-modified-since garbage", kLine + "If-Modified-Since: yesterday\r\n\r\n", 0},
        {"prefix of another name", kLine + "Hostname: x\r\nRanges: bytes=1-2\r\n\r\n", 0},
        {"LF line ends", "GET http://h/ HTTP/1.0\nHost: h\nPragma: no-cache\n\n",
         RQ_HAS_HOST | RQ_HAS_NO_CACHE},
        {"mixed blank line", kLine + "Host: h\r\n\n", RQ_HAS_HOST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Request whole, bytes;
        ASSERT_EQ(0, feed(&whole.rq, c.text, Feed::AllAtOnce));
        ASSERT_EQ(0, feed(&bytes.rq, c.text, Feed::ByteByByte));
        EXPECT_EQ(1, whole.rq.headers_done);
        EXPECT_EQ(c.flags, whole.rq.flags);
        EXPECT_EQ(summary(whole.rq), summary(bytes.rq));
        // No row announces body bytes. The one with Content-Length: 0 shows that a length of zero
        // sets its flag but makes no body buffer.
        EXPECT_EQ(nullptr, whole.rq.data);
    }
}

TEST(CheckHeaders, RequestLineAndHeaderValues) {
    Request r;
    std::string text = kLine +
                       "Host: hosta:8080\r\n"
                       "Cache-Control: max-age = 120\r\n"
                       "Range: bytes=100-199\r\n"
                       "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                       "X-Empty:\r\n"
                       "X-Trimmed:  v \t\r\n"
                       "\r\n";
    ASSERT_EQ(0, feed(&r.rq, text, Feed::AllAtOnce));
    const request &rq = r.rq;
    EXPECT_EQ(1, rq.headers_done);
    EXPECT_EQ(METH_GET, rq.meth);
    EXPECT_STREQ("GET", rq.method);
    EXPECT_STREQ("http", rq.url.proto);
    EXPECT_STREQ("hosta", rq.url.host);
    EXPECT_EQ(8080, rq.url.port);
    EXPECT_STREQ("/a?b", rq.url.path);
    EXPECT_STREQ("HTTP/1.1", rq.url.httpv);
    EXPECT_EQ(1, rq.http_major);
    EXPECT_EQ(1, rq.http_minor);
    EXPECT_EQ(static_cast<int>(kLine.size()), rq.headers_off);
    EXPECT_EQ(120, rq.max_age);
    EXPECT_EQ(100, rq.range_from);
    EXPECT_EQ(199, rq.range_to);
    EXPECT_TRUE(rq.flags & RQ_HAS_IF_MOD_SINCE);
    // Seconds since 1970 for the date above: 9075 full days are 784080000 s, and 08:49:37 adds
    // 31777.
    EXPECT_EQ(784111777, rq.if_modified_since);
    // Empty values are not recorded; blanks around a value are not part of it.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Host:", "hosta:8080"},
        {"Cache-Control:", "max-age = 120"},
        {"Range:", "bytes=100-199"},
        {"If-Modified-Since:", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"X-Trimmed:", "v"},
    };
    EXPECT_EQ(expected, headers_of(rq));
}

TEST(CheckHeaders, RangeAndCacheControlNumbers) {
    struct Case {
        const char *header;
        int from, to, max_age, max_stale, min_fresh;
        // Defaults let rows leave out these two when neither applies. range_suffix holds the 500
        // of bytes=-500, and range_ignored marks a Range line that is not to be served as a range.
        int suffix = 0, ignored = 0;
    } cases[] = {
        {"Range: bytes=0-99", 0, 99, 0, 0, 0},
        {"Range: bytes=500-", 500, -1, 0, 0, 0},
        {"Range: bytes=-500", 0, 0, 0, 0, 0, 500},  // suffix: fields keep their values
        // Not one servable range: the whole document goes out.
        {"Range: bytes=0-99,200-299", 0, 99, 0, 0, 0, 0, 1},
        {"Range: bytes=abc", 0, 0, 0, 0, 0, 0, 1},
        {"Range: bytes=-0", 0, 0, 0, 0, 0, 0, 1},
        {"Range: bytes=-", 0, 0, 0, 0, 0, 0, 1},
        {"Cache-Control: max-stale", 0, 0, 0, 2147483647, 0},  // any staleness
        {"Cache-Control: max-stale=45", 0, 0, 0, 45, 0},
        {"Cache-Control: min-fresh =\t7", 0, 0, 0, 0, 7},
        {"Cache-Control: max-age=99999999999", 0, 0, 2147483647, 0, 0},
    };
    // The expected numbers follow a few rules. -1 in range_to stands for an open end. For
    // bytes=0-99,200-299 the first pair is stored although range_ignored is 1, so a reader must
    // look at that field before using from and to. A lifetime too large for an int is held at
    // 2147483647, the same value that max-stale without a number gets.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        Request r;
        ASSERT_EQ(0, feed(&r.rq, kLine + c.header + "\r\n\r\n", Feed::AllAtOnce));
        EXPECT_EQ(c.from, r.rq.range_from);
        EXPECT_EQ(c.to, r.rq.range_to);
        EXPECT_EQ(c.max_age, r.rq.max_age);
        EXPECT_EQ(c.max_stale, r.rq.max_stale);
        EXPECT_EQ(c.min_fresh, r.rq.min_fresh);
        // from and to are both 0 for a suffix range, a malformed range and no range at all; these
        // two fields make the difference.
        EXPECT_EQ(c.suffix, r.rq.range_suffix);
        EXPECT_EQ(c.ignored, r.rq.range_ignored);
    }
}

TEST(CheckHeaders, PathOnlyAndConnectRequests) {
    {
        Request r;
        ASSERT_EQ(0, feed(&r.rq, "GET /a/b HTTP/1.0\r\n\r\n", Feed::ByteByByte));
        EXPECT_EQ(1, r.rq.headers_done);
        EXPECT_STREQ("http", r.rq.url.proto);
        EXPECT_EQ(nullptr, r.rq.url.host);
        EXPECT_STREQ("/a/b", r.rq.url.path);
        EXPECT_EQ(1, r.rq.http_major);
        EXPECT_EQ(0, r.rq.http_minor);
    }
    for (Feed how : {Feed::AllAtOnce, Feed::ByteByByte}) {
        Request r;
        ASSERT_EQ(0, feed(&r.rq, "CONNECT HostA:443 HTTP/1.1\r\nHost: hosta:443\r\n\r\n", how));
        EXPECT_EQ(1, r.rq.headers_done);
        EXPECT_EQ(METH_CONNECT, r.rq.meth);
        EXPECT_STREQ("CONNECT", r.rq.method);
        EXPECT_STREQ("hosta", r.rq.url.host);
        EXPECT_EQ(443, r.rq.url.port);
        // The version of a CONNECT line is not stored, so httpv stays null and the numbers 0
        // although the line says HTTP/1.1. It is still examined: the framing test expects 505 for
        // CONNECT with HTTP/3.0.
        EXPECT_EQ(nullptr, r.rq.url.httpv);
        EXPECT_EQ(0, r.rq.http_major);
        EXPECT_EQ(0, r.rq.http_minor);
        EXPECT_EQ(RQ_HAS_HOST, r.rq.flags);
    }
}

// Brackets keep the colons of the literal apart from the one before the port, and are not stored.
// Hex letters are lowered like a host name, so 2001:DB8::2 becomes 2001:db8::2. Without a port
// http gets 80, and without a path the target is /.
TEST(CheckHeaders, Ipv6Literals) {
    struct Case {
        const char *line;
        const char *host;
        int port;
        const char *path;
    } cases[] = {
        {"GET http://[::1]:8080/a HTTP/1.0\r\n\r\n", "::1", 8080, "/a"},
        {"GET http://[2001:DB8::2]/ HTTP/1.0\r\n\r\n", "2001:db8::2", 80, "/"},
        {"GET ftp://u:p@[::1]:2121/f;type=a HTTP/1.0\r\n\r\n", "::1", 2121, "/f;type=a"},
        {"GET http://[::1] HTTP/1.0\r\n\r\n", "::1", 80, "/"},
        {"CONNECT [2001:db8::7]:443 HTTP/1.1\r\n\r\n", "2001:db8::7", 443, nullptr},
    };
    for (const Case &c : cases) {
        Request r;
        ASSERT_EQ(0, feed(&r.rq, c.line, Feed::AllAtOnce)) << c.line;
        EXPECT_STREQ(c.host, r.rq.url.host) << c.line;
        EXPECT_EQ(c.port, r.rq.url.port) << c.line;
        // A null path means there is nothing to compare; it does not demand that the parsed path
        // be null.
        if (c.path) {
            EXPECT_STREQ(c.path, r.rq.url.path) << c.line;
        }
    }
    for (const char *bad : {"GET http://[::1/x HTTP/1.0\r\n\r\n", "GET http://[::1]x/ HTTP/1.0\r\n\r\n"}) {
        Request r;
        EXPECT_EQ(-1, feed(&r.rq, bad, Feed::AllAtOnce)) << bad;
    }
}

// leave_to_read is the announced length less the body bytes already in the buffer: 10 - 4 = 6 for
// the first row, 2 - 4 = -2 when more came than announced. Code that reads the rest of a body must
// therefore expect negative values.
TEST(CheckHeaders, BodyStartsWithTheHeaders) {
    struct Case {
        const char *name;
        std::string text;
        std::string body;
        int leave_to_read;
    } cases[] = {
        {"part of the body", "POST http://h/x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabcd", "abcd",
         6},
        {"LF form", "POST http://h/x HTTP/1.0\nContent-length: 10\n\nabcd", "abcd", 6},
        {"no body bytes yet", "PUT http://h/x HTTP/1.0\r\nContent-Length: 3\r\n\r\n", "", 3},
        {"more than announced", "POST http://h/x HTTP/1.0\r\nContent-Length: 2\r\n\r\nabcd",
         "abcd", -2},
        {"header-like body", "POST http://h/x HTTP/1.0\r\nContent-Length: 9\r\n\r\nHost: h\r\n",
         "Host: h\r\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        int checked = 0;
        ASSERT_EQ(0, feed(&r.rq, c.text, Feed::AllAtOnce, &checked));
        EXPECT_EQ(1, r.rq.headers_done);
        ASSERT_NE(nullptr, r.rq.data);
        EXPECT_EQ(c.body, body_of(r.rq));
        EXPECT_EQ(c.leave_to_read, r.rq.leave_to_read);
        EXPECT_EQ(static_cast<int>(c.text.size()), checked);
        EXPECT_EQ(RQ_HAS_CONTENT_LEN, r.rq.flags) << "body lines are not headers";

        // Arriving byte by byte, the headers end without body bytes.
        Request b;
        ASSERT_EQ(0, feed(&b.rq, c.text, Feed::ByteByByte));
        EXPECT_EQ(1, b.rq.headers_done);
        // The LF of the blank line completes the headers and stops feed, so no body byte has
        // arrived and the whole announced length is still to come.
        EXPECT_EQ(r.rq.content_length, b.rq.leave_to_read);
        EXPECT_EQ(headers_of(r.rq), headers_of(b.rq));
    }
}

// 0 together with headers_done 0 means more input is needed, unlike the -1 of a refused request. A
// text ending in CR is undecided too: the next byte may be the LF that completes the line end.
TEST(CheckHeaders, IncompleteInputWaits) {
    const std::string texts[] = {
        "",
        "GET http://h/ HTTP/1.0",
        "GET http://h/ HTTP/1.0\r",
        "GET http://h/ HTTP/1.0\r\nHost: h",
        "GET http://h/ HTTP/1.0\r\nHost: h\r\n",
        "GET http://h/ HTTP/1.0\r\nHost: h\r\n\r",
    };
    for (const auto &t : texts) {
        SCOPED_TRACE(t);
        Request r;
        EXPECT_EQ(0, feed(&r.rq, t, Feed::AllAtOnce));
        EXPECT_EQ(0, r.rq.headers_done);
    }
    // Once done, further calls change nothing.
    Request r;
    // This GET announces no body, so the Host line after the blank line is not one of its headers.
    // It must not turn up in av_pairs, even when the second call gets the same bytes again.
    std::string buf = "GET http://h/ HTTP/1.0\r\n\r\nHost: x\r\n\r\n";
    int checked = 0;
    ASSERT_EQ(0, check_headers(&r.rq, buf.data(), buf.data() + buf.size(), &checked, -1));
    int before = checked;
    ASSERT_EQ(0, check_headers(&r.rq, buf.data(), buf.data() + buf.size(), &checked, -1));
    EXPECT_EQ(before, checked);
    EXPECT_EQ(nullptr, r.rq.av_pairs);
}

// Both feeds must end in -1; byte by byte, the refusal may come before the last byte, and feed
// then stops. A length of 99999999999 does not fit an int and is refused, whereas the same number
// as max-age is capped: a wrong length would misplace the end of the body.
TEST(CheckHeaders, MalformedRequestsFail) {
    const std::string texts[] = {
        "\r\n",
        "\n",
        "FETCH http://h/ HTTP/1.0\r\n\r\n",
        "GET\r\n\r\n",
        "GET http://h/\r\n\r\n",
        "GET http://h/ HTTP/x.y\r\n\r\n",
        "GET http://h/ HTTP/1\r\n\r\n",
        "GET http://h/ H\r\n\r\n",
        "GET HTTP/1.0\r\n\r\n",
        "GET h/x HTTP/1.0\r\n\r\n",
        "GET http://h:0/ HTTP/1.0\r\n\r\n",
        "CONNECT hosta HTTP/1.0\r\n\r\n",
        "POST http://h/ HTTP/1.0\r\nContent-Length: -5\r\n\r\n",
        "POST http://h/ HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n",
        "POST http://h/ HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
        // Lines that are no header lines.
        "GET http://h/ HTTP/1.0\r\nGarbage\r\n\r\n",
        "GET http://h/ HTTP/1.0\r\n: no name\r\n\r\n",
        "GET http://h/ HTTP/1.0\r\nX A: b\r\n\r\n",
    };
    for (const auto &t : texts) {
        for (Feed how : {Feed::AllAtOnce, Feed::ByteByByte}) {
            SCOPED_TRACE(t);
            Request r;
            EXPECT_EQ(-1, feed(&r.rq, t, how));
            EXPECT_EQ(0, r.rq.headers_done);
        }
    }
    // A repeated Content-Length with the same value is fine.
    Request r;
    EXPECT_EQ(0, feed(&r.rq,
                      "POST http://h/ HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
                      Feed::AllAtOnce));
    EXPECT_EQ(0, r.rq.leave_to_read);
    // Bad arguments fail instead of reading outside the buffer.
    int checked = 5;
    char empty[1] = "";
    // The buffer has length 0 but checked says 5 bytes were seen, so the starting point lies past
    // the end.
    EXPECT_EQ(-1, check_headers(&r.rq, empty, empty, &checked, -1));
}

// Every way two HTTP parsers can disagree about where a request ends is
// refused at the proxy, with the status that goes with it.
TEST(CheckHeaders, FramingThatCouldSmuggleIsRefused) {
    const std::string get = "GET http://h/a HTTP/1.1\r\nHost: h\r\n";
    const std::string post = "POST http://h/a HTTP/1.1\r\nHost: h\r\n";
    struct Case {
        const char *name;
        std::string text;
        // 400 is for text that is malformed or open to two readings, 501 for gzip under chunked,
        // which is clear but not supported, and 505 for a well-formed version other than 1.0 and
        // 1.1, even one too large for an int. Lower-case http/1.1 is no version at all and gets
        // 400. A list such as "45, 45" is refused even though two equal Content-Length lines pass.
        int status;
    } cases[] = {
        {"obs-fold", get + "X-A: a\r\n folded\r\nGET /SMUGGLED HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"tab fold", get + "X-A: a\r\n\tfolded\r\n\r\n", 400},
        {"blank before the first header", "GET http://h/ HTTP/1.1\r\n Host: h\r\n\r\n", 400},
        {"bare CR in a value", get + "X-A: a\rContent-Length: 45\r\n\r\n", 400},
        {"bare CR ends a line", get + "X-A: a\r\r\n\r\n", 400},
        {"bare CR in the request line", "GET http://h/ HTTP/1.1\rX\r\n\r\n", 400},
        {"NUL in a value", get + std::string("X-A: a\0b\r\n\r\n", 12), 400},
        {"NUL in a name", get + std::string("X\0A: b\r\n\r\n", 11), 400},
        {"control in a value", get + "X-A: a\x01b\r\n\r\n", 400},
        {"blank before the colon", post + "Content-Length : 45\r\n\r\n", 400},
        {"tab before the colon", post + "Content-Length\t: 45\r\n\r\n", 400},
        {"length list", post + "Content-Length: 0, 45\r\n\r\n", 400},
        {"same length listed twice", post + "Content-Length: 45, 45\r\n\r\n", 400},
        {"length with a sign", post + "Content-Length: +45\r\n\r\n", 400},
        {"length in hex", post + "Content-Length: 0x10\r\n\r\n", 400},
        {"length with text after", post + "Content-Length: 45abc\r\n\r\n", 400},
        {"empty length", post + "Content-Length: \r\n\r\n", 400},
        {"length and chunked", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", 400},
        {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"unknown coding only", post + "Transfer-Encoding: identity\r\n\r\n", 400},
        {"chunked with a parameter", post + "Transfer-Encoding: chunked;q=1\r\n\r\n", 400},
        {"coding under chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"chunked in HTTP/1.0", "POST http://h/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"two Host headers", "GET http://h/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"version 2.0", "GET http://h/ HTTP/2.0\r\n\r\n", 505},
        {"version 0.9", "GET http://h/ HTTP/0.9\r\n\r\n", 505},
        {"version 1.2", "GET http://h/ HTTP/1.2\r\n\r\n", 505},
        {"huge version", "GET http://h/ HTTP/99999999999999999999.1\r\n\r\n", 505},
        {"CONNECT version 3.0", "CONNECT h:443 HTTP/3.0\r\n\r\n", 505},
        {"lower-case version", "GET http://h/ http/1.1\r\n\r\n", 400},
        {"version with a blank after", "GET http://h/ HTTP/1.1 \r\n\r\n", 400},
        {"two blanks", "GET  http://h/ HTTP/1.1\r\n\r\n", 400},
        {"blank in the target", "GET http://h/a b HTTP/1.1\r\n\r\n", 400},
        {"tab as separator", "GET\thttp://h/ HTTP/1.1\r\n\r\n", 400},
        {"high byte in the target", "GET http://h/\xc3\x28 HTTP/1.1\r\n\r\n", 400},
        {"port beyond 65535", "GET http://127.0.0.1:83616/x HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto &c : cases) {
        for (Feed how : {Feed::AllAtOnce, Feed::ByteByByte}) {
            SCOPED_TRACE(c.name);
            Request r;
            EXPECT_EQ(-1, feed(&r.rq, c.text, how));
            EXPECT_EQ(0, r.rq.headers_done);
            // -1 only says that the request failed; the status to go with it is in rq.code, so
            // both are checked. headers_done stays 0, so a refusal cannot be taken for a finished
            // request.
            EXPECT_EQ(c.status, r.rq.code);
        }
    }
}

TEST(CheckHeaders, ChunkedBodyIsLeftToTheBodyReader) {
    const std::string text =
        "POST http://h/a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n";
    for (Feed how : {Feed::AllAtOnce, Feed::ByteByByte}) {
        Request r;
        ASSERT_EQ(0, feed(&r.rq, text, how));
        EXPECT_EQ(1, r.rq.headers_done);
        // The coding name matches without regard to case, as Chunked shows. RQ_HAS_CONTENT_LEN
        // stays clear, so the end of the body has to be found from the chunks.
        EXPECT_TRUE(r.rq.flags & RQ_HAS_CHUNKED_BODY);
        EXPECT_FALSE(r.rq.flags & RQ_HAS_CONTENT_LEN);
        ASSERT_NE(nullptr, r.rq.data);
        // Byte-wise feeding stops at the blank line, so only the other run has body bytes. The
        // size line and CR LFs are still there: this stage does not decode chunks.
        if (how == Feed::AllAtOnce) {
            EXPECT_EQ("3\r\nabc\r\n", body_of(r.rq)) << "kept as it came";
        }
    }
}

TEST(CheckHeaders, HugeHeadersAreKeptWhole) {
    std::string cookie(100000, 'c');
    std::string many;
    for (int i = 0; i < 500; ++i) many += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    std::string text = kLine + "Cookie: " + cookie + "\r\n" + many + "Host: h\r\n\r\n";
    Request r;
    ASSERT_EQ(0, feed(&r.rq, text, Feed::AllAtOnce));
    EXPECT_EQ(1, r.rq.headers_done);
    auto h = headers_of(r.rq);
    // 1 Cookie + 500 X-H lines + 1 Host = 502. X-H0 sits at index 1, so X-H499 is at index 500.
    ASSERT_EQ(502u, h.size());
    EXPECT_EQ(cookie, h[0].second);
    EXPECT_EQ("X-H499:", h[500].first);
    EXPECT_EQ(RQ_HAS_HOST, r.rq.flags);
}

TEST(CheckHeaders, CredentialsNeverReachTheDebugLog) {
    // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
    // pointer to the literal.
    char dir[] = "/tmp/quib-rqlog-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/debug.log";
    ASSERT_EQ(0, open_log_file(&debug_log, path.c_str(), 0));
    // verbosity_level is global to the process, so it is saved and put back after the parse. The
    // mask turns on every bit but those of LOG_PRINT, so that a value logged under another level
    // would show.
    uint32_t saved = verbosity_level;
    verbosity_level = 0xFFFFFFFFu & ~LOG_PRINT;
    Request r;
    ASSERT_EQ(0, feed(&r.rq,
                      kLine + "Authorization: Basic c2VjcmV0MQ==\r\nProxy-Authorization: Basic "
                              "c2VjcmV0Mg==\r\nCookie: sid=secret3\r\nX-Seen: visible\r\n\r\n",
                      Feed::AllAtOnce));
    verbosity_level = saved;
    flush_log_file(&debug_log);
    close_log_file(&debug_log);
    std::ifstream in(path);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Shows that the parser did log header lines. Without this, an empty log would pass the
    // searches for secrets.
    EXPECT_NE(std::string::npos, log.find("---> `X-Seen: visible'"));
    EXPECT_NE(std::string::npos, log.find("---> `Proxy-Authorization: ***'"));
    EXPECT_EQ(std::string::npos, log.find("c2VjcmV0MQ"));
    EXPECT_EQ(std::string::npos, log.find("c2VjcmV0Mg"));
    EXPECT_EQ(std::string::npos, log.find("secret3"));
    // The request itself keeps the values for the engines.
    EXPECT_STREQ("Basic c2VjcmV0MQ==", attr_value(r.rq.av_pairs, "Authorization:"));
    unlink(path.c_str());
    rmdir(dir);
}

TEST(AddRequestAv, NamesAndValues) {
    Request r;
    std::string lines[] = {"Accept: */*", "X-Tab:\tv", "NoValue:   ", "Justaword", "Name value"};
    int results[] = {0, 0, -1, -1, 0};
    // add_request_av takes a writable char pointer, hence data() of a non-const string. It returns
    // 0 for a recorded line and -1 for one without a value. It is looser than check_headers: "Name
    // value" passes without a colon, while a request with the line "X A: b" is refused.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(results[i], add_request_av(lines[i].data(), &r.rq));
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Accept:", "*/*"}, {"X-Tab:", "v"}, {"Name", "value"}};
    EXPECT_EQ(expected, headers_of(r.rq));
}

TEST(FreeRequest, ReleasesEverythingAndCanRepeat) {
    Request r;
    ASSERT_EQ(0, feed(&r.rq, "POST ftp://u:p@h/x HTTP/1.0\r\nContent-Length: 5\r\nA: b\r\n\r\nab",
                      Feed::AllAtOnce));
    r.rq.tag = static_cast<char *>(xmalloc(8, "test"));
    r.rq.source = static_cast<char *>(xmalloc(8, "test"));
    r.rq.chunk_state.chunk_line = static_cast<char *>(xmalloc(8, "test"));
    free_request(&r.rq);
    // Pointers are set to null as they are released, which is what lets the second call find
    // nothing left to free.
    EXPECT_EQ(nullptr, r.rq.url.host);
    EXPECT_EQ(nullptr, r.rq.av_pairs);
    EXPECT_EQ(nullptr, r.rq.data);
    EXPECT_EQ(nullptr, r.rq.tag);
    free_request(&r.rq);  // and once more by the destructor
}

}  // namespace
