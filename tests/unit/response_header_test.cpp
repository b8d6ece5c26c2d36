// Response header blocks: incremental parsing (in any pieces the same as all
// at once), header analysis, the body buffer decision, and the header
// helpers (downgrade, chunked coding, Vary marks, internal headers).
// The ACL records carry the PCRE2 POSIX regex_t, which cannot share a
// translation unit with <regex.h>: keep GoogleTest off it.
#define GTEST_HAS_POSIX_RE 0
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache/engine_deps.h"
#include "cache_test_util.h"
#include "debug_log_capture.h"
#include "cache/answer_syntax.h"
#include "config/acl_build.h"
#include "module_test_util.h"
#include "quib/cache.h"
#include "util/raii.h"

using namespace cache_test;

namespace {

// A redirector module that replaces "X-Rewrite-Me: ..." with "X-Rewritten: yes".
int rewrite_line(char **line, request *, int *, int) {
    // The prefix is 13 characters long, colon included, so it only matches when the hook is given
    // the line from its start. The replacement is a new copy from dup; any other line is left as
    // it is.
    if (std::strncmp(*line, "X-Rewrite-Me:", 13) == 0) *line = cache_test::dup("X-Rewritten: yes");
    return 0;
}

}  // namespace

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// In every case the header lines, the terminator and the body add up to the block: the test
// computes the header length as block size minus body size minus eoh_len. A new case has to keep
// to this.
struct BlockCase {
    const char *name;
    std::string block;      // header block and the body bytes that came with it
    Pairs headers;
    int status, major, minor;
    int eoh_len;            // the block is everything before the terminator and the body
    std::string body;
    uint32_t flags;         // answer flags
    // The value the object ends up with, which may differ from the listed headers: with a length
    // beside chunks the header line is dropped, yet 9 is still expected here.
    int content_length;
};

// eoh_len counts the line end of the last header together with the empty line: 4 for CR LF twice,
// 2 for bare line feeds, 3 where the two are mixed. The list is built once, on the first call.
const std::vector<BlockCase> &block_cases() {
    static const std::vector<BlockCase> cases = {
        {"crlf", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: t\r\n\r\nhello",
         {{"HTTP/1.1", "200 OK"}, {"Content-Length:", "5"}, {"Server:", "t"}}, 200, 1, 1, 4, "hello", 0, 5},
        {"bare lf", "HTTP/1.0 404 Not Found\nContent-length: 2\n\nno",
         {{"HTTP/1.0", "404 Not Found"}, {"Content-length:", "2"}}, 404, 1, 0, 2, "no", 0, 2},
        {"lf cr lf", "HTTP/1.0 200 OK\nContent-Length: 1\n\r\nx",
         {{"HTTP/1.0", "200 OK"}, {"Content-Length:", "1"}}, 200, 1, 0, 3, "x", 0, 1},
        {"cr lf lf", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\nx",
         {{"HTTP/1.0", "200 OK"}, {"Content-Length:", "1"}}, 200, 1, 0, 3, "x", 0, 1},
        {"no length, close-delimited", "HTTP/1.0 200 OK\r\nA:  spaced value\r\n\r\nsome body",
         {{"HTTP/1.0", "200 OK"}, {"A:", "spaced value"}}, 200, 1, 0, 4, "some body",
         OBJ_RELAY_ONLY | OBJ_NO_CACHE, 0},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         {{"HTTP/1.1", "200 OK"}, {"Transfer-Encoding:", "chunked"}}, 200, 1, 1, 4, "5\r\nhello\r\n", 0, 0},
        {"too long for memory", "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\nabc",
         {{"HTTP/1.1", "200 OK"}, {"Content-Length:", "99999999"}}, 200, 1, 1, 4, "abc",
         OBJ_RELAY_ONLY | OBJ_NO_CACHE, 99999999},
        {"more body than the first buffer", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + std::string(9000, 'z'),
         {{"HTTP/1.1", "200 OK"}, {"Content-Length:", "3"}}, 200, 1, 1, 4, std::string(9000, 'z'), 0, 3},
        // A carriage return that ends no line is a blank (RFC 9112 section
        // 2.2): a field cannot split in two, whether or not the byte after
        // the CR has arrived in the same piece.
        {"lone cr inside the block", "HTTP/1.0 200 OK\r\nA: one\rB: two\r\nContent-Length: 0\r\n\r\n",
         {{"HTTP/1.0", "200 OK"}, {"A:", "one B: two"}, {"Content-Length:", "0"}}, 200, 1, 0, 4, "",
         OBJ_RELAY_ONLY | OBJ_NO_CACHE, 0},
        {"lone cr after the status line", "HTTP/1.1 304 Not Modified\rDate: x\n\n",
         {{"HTTP/1.1", "304 Not Modified Date: x"}}, 304, 1, 1, 2, "", OBJ_RELAY_ONLY | OBJ_NO_CACHE, 0},
        // obs-fold: the continuation joins its line with one blank.
        {"folded line", "HTTP/1.1 200 OK\r\nX-F: a\r\n Set-Cookie: x=1\r\n\t more \r\nContent-Length: 0\r\n\r\n",
         {{"HTTP/1.1", "200 OK"}, {"X-F:", "a Set-Cookie: x=1 more"}, {"Content-Length:", "0"}}, 200, 1, 1, 4, "",
         OBJ_RELAY_ONLY | OBJ_NO_CACHE, 0},
        // The same length twice is one length; beside chunks it goes.
        {"repeated length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
         {{"HTTP/1.1", "200 OK"}, {"Content-Length:", "2"}}, 200, 1, 1, 4, "ok", 0, 2},
        {"length beside chunks", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {{"HTTP/1.1", "200 OK"}, {"Transfer-Encoding:", "chunked"}}, 200, 1, 1, 4, "0\r\n\r\n", 0, 9},
        {"cache control", "HTTP/1.1 200 OK\r\nCache-Control: no-cache, must-revalidate\r\nPragma: no-cache\r\n"
                          "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n",
         {{"HTTP/1.1", "200 OK"}, {"Cache-Control:", "no-cache, must-revalidate"}, {"Pragma:", "no-cache"},
          {"Connection:", "keep-alive"}, {"Content-Length:", "0"}},
         200, 1, 1, 4, "", OBJ_NO_CACHE | OBJ_ALWAYS_REVALIDATE | OBJ_MUST_REVALIDATE | OBJ_KEEP_ALIVE | OBJ_RELAY_ONLY, 0},
    };
    return cases;
}

// Holds copies of everything the test looks at, because the object is given up before the checks
// run.
struct Parsed {
    int rc;
    server_answer a;
    Pairs headers;
    int header_len, eoh_len;
    std::string first, body;
    int major, minor, content_length;
};

Parsed parse_in_pieces(const BlockCase &c, size_t piece) {
    TestUrl u("http", "parse.test", 80, "/p");
    mem_obj *obj = private_obj(&u.u);
    Parsed p{};
    p.rc = feed(&p.a, obj, c.block, piece);
    p.headers = header_pairs(obj);
    p.header_len = obj->header_len;
    p.eoh_len = obj->eoh_len;
    // The container stays null if nothing was stored, so it is checked first. The first buffer
    // holds the header block with its terminator; body bytes begin in the buffer after it.
    if (obj->container) {
        p.first.assign(obj->container->data, obj->container->used);
        p.body = chain_text(obj->container->next);
    }
    p.major = obj->http_major;
    p.minor = obj->http_minor;
    p.content_length = obj->content_length;
    leave_obj(obj);
    return p;
}

TEST(ResponseHeaders, BlocksParseTheSameInAnyPieces) {
    for (const BlockCase &c : block_cases()) {
        SCOPED_TRACE(c.name);
        // The whole block at once is the plain case. Single bytes put a break at every position,
        // between CR and LF as well, and pieces of seven mix header, terminator and body bytes in
        // one piece.
        for (size_t piece : {c.block.size(), size_t{1}, size_t{7}}) {
            SCOPED_TRACE(piece);
            const Parsed p = parse_in_pieces(c, piece);
            ASSERT_EQ(p.rc, 0);
            EXPECT_TRUE(p.a.state & ANSWER_HEADERS_DONE);
            EXPECT_EQ(p.headers, c.headers);
            EXPECT_EQ(p.a.status, c.status);
            EXPECT_EQ(p.major, c.major);
            EXPECT_EQ(p.minor, c.minor);
            // In the "crlf" case the block has 54 bytes, the body 5 and the terminator 4, which
            // leaves 45 for the status line and the two headers.
            const int header_len = static_cast<int>(c.block.size() - c.body.size()) - c.eoh_len;
            EXPECT_EQ(p.header_len, header_len);
            EXPECT_EQ(p.eoh_len, c.eoh_len);
            // The buffer keeps the bytes as they arrived even where the parsed pairs differ: a
            // folded line is still folded here, and a repeated length still appears twice.
            EXPECT_EQ(p.first, c.block.substr(0, header_len + c.eoh_len));
            // The body is not cut to the announced length: the case with 9000 bytes and a
            // Content-Length of 3 keeps them all, spread over the buffer chain.
            EXPECT_EQ(p.body, c.body);
            EXPECT_EQ(p.a.flags, c.flags);
            EXPECT_EQ(p.content_length, c.content_length);
        }
    }
}

// Blocks that could frame a second answer downstream, or hide a field in
// another, are refused whole, however their bytes arrive.
TEST(ResponseHeaders, MalformedBlocksAreRefused) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Each case has one defect beside an otherwise good block. The block with the NUL is built
    // with an explicit length of 10, since a plain literal would end at the NUL and lose the rest.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"lengths that differ", ok + "Content-Length: 5\r\nContent-Length: 30\r\n\r\nhello"},
        {"length with a sign", ok + "Content-Length: +5\r\n\r\nhello"},
        {"negative length", ok + "Content-Length: -1\r\n\r\n"},
        {"length list", ok + "Content-Length: 5, 5\r\n\r\nhello"},
        {"length not a number", ok + "Content-Length: 5x\r\n\r\nhello"},
        {"length beyond int", ok + "Content-Length: 5000000000\r\n\r\n"},
        {"line without colon", ok + "Garbage\r\nContent-Length: 0\r\n\r\n"},
        {"blank before the colon", ok + "Content-Length : 5\r\n\r\nhello"},
        {"empty name", ok + ": v\r\n\r\n"},
        {"NUL in a value", ok + std::string("X: a\0b\r\n\r\n", 10)},
        {"control in a value", ok + "X: a\x01b\r\n\r\n"},
        {"fold right after the status line", ok + " X: y\r\n\r\n"},
        {"two encodings", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"encoding not chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n"},
        {"bad status line", "HTTP/1.1 2000 OK\r\n\r\n"},
        {"status line without code", "HTTP/1.1 OK\r\n\r\n"},
    };
    for (const auto &[name, block] : cases) {
        SCOPED_TRACE(name);
        for (size_t piece : {block.size(), size_t{1}, size_t{5}}) {
            // The object and the answer are new for each piece size, so nothing from a refused
            // block carries over into the next run.
            TestUrl u("http", "parse.test", 80, "/m");
            mem_obj *obj = private_obj(&u.u);
            server_answer a{};
            EXPECT_EQ(feed(&a, obj, block, piece), ANSWER_MALFORMED) << piece;
            EXPECT_FALSE(a.state & ANSWER_HEADERS_DONE);
            leave_obj(obj);
        }
    }
}

TEST(ResponseHeaders, IncompleteOversizedAndEmptyBlocks) {
    TestUrl u("http", "parse.test", 80, "/bad");
    {
        mem_obj *obj = private_obj(&u.u);
        server_answer a{};
        // The final line feed is missing. That is no error, since more bytes may come: feed
        // returns 0, the done mark stays off, and the lines completed so far are already stored,
        // here the status line and one header.
        EXPECT_EQ(feed(&a, obj, "HTTP/1.0 200 OK\r\nA: b\r\n\r", 1), 0);
        EXPECT_FALSE(a.state & ANSWER_HEADERS_DONE);
        EXPECT_EQ(header_pairs(obj).size(), 2u);
        // Checking again without new bytes is allowed and still reports an unfinished block, not a
        // failure.
        EXPECT_EQ(check_server_headers(&a, obj, nullptr, nullptr), 0);
        leave_obj(obj);
    }
    {
        mem_obj *obj = private_obj(&u.u);
        server_answer a{};
        // The header line never ends, so only a limit on the block's size can stop the reading.
        // The result is 1, which sets it apart from the -1 for a block without a status line
        // below.
        const std::string huge = "HTTP/1.0 200 OK\r\nX: " + std::string(70000, 'a');
        EXPECT_EQ(feed(&a, obj, huge, 4096), 1);
        leave_obj(obj);
    }
    {
        mem_obj *obj = private_obj(&u.u);
        server_answer a{};
        EXPECT_EQ(feed(&a, obj, "\r\n\r\n", 4), -1);   // no status line
        leave_obj(obj);
    }
}

TEST(ResponseHeaders, InvalidLineIsStoredWithEmptyValueAndLogged) {
    // Created before the calls, with LOG_INFO added, so that the message about the invalid line is
    // captured.
    quib_test::DebugLogCapture log(DEFAULT_VERBOSITY | LOG_INFO);
    TestUrl u("http", "parse.test", 80, "/inv");
    mem_obj *obj = private_obj(&u.u);
    // The lines are string literals behind a const_cast, so add_header_av must not write into
    // them.
    ASSERT_EQ(add_header_av(const_cast<char *>("  Garbage"), obj), 0);
    ASSERT_EQ(add_header_av(const_cast<char *>("Name value here"), obj), 0);
    // A line of blanks has no name: it is refused and adds nothing, which is why only two pairs
    // are found below. The other two lose their leading blanks and are split at the first blank
    // after the name.
    EXPECT_EQ(add_header_av(const_cast<char *>("   "), obj), -1);
    EXPECT_EQ(header_pairs(obj), (Pairs{{"Garbage", ""}, {"Name", "value here"}}));
    EXPECT_NE(log.text().find("add_header_av(): Invalid header string: '  Garbage'"), std::string::npos);
    leave_obj(obj);
}

TEST(ResponseHeaders, RewrittenLineIsUsedAndMarked) {
    // The request's group names the redirector; the header lines reach it
    // through the request's redirector chain.
    quib_test::TestModules mods;
    // The module is registered before the list below refers to it by name. mods is also declared
    // first and is therefore destroyed last, after the list has been released.
    mods.add<redir_module>(MODULE_REDIR, "rewrite",
                           [](redir_module &m) { m.redir_rewrite_header = rewrite_line; });
    TestRequest rq("parse.test", "/rw");
    std::unique_ptr<l_mod_call_list, void (*)(l_mod_call_list *)> redirectors(
        quib::acl::make_mod_list({"rewrite"}, false), quib::acl::unref_mod_list);
    // The request only borrows the list; the unique_ptr keeps ownership and releases it through
    // unref_mod_list.
    rq.rq.redir_mods = redirectors.get();
    TestUrl u("http", "parse.test", 80, "/rw");
    mem_obj *obj = private_obj(&u.u);
    server_answer a{};
    // Pieces of five bytes cut the header line several times. The hook compares a prefix of 13
    // characters, so the rewrite only happens if it receives the line put together again.
    ASSERT_EQ(feed(&a, obj, "HTTP/1.0 200 OK\r\nX-Rewrite-Me: no\r\n\r\n", 5, &rq.rq), 0);
    EXPECT_EQ(header_pairs(obj), (Pairs{{"HTTP/1.0", "200 OK"}, {"X-Rewritten:", "yes"}}));
    EXPECT_TRUE(obj->flags & OBJ_HEADER_REWRITTEN);
    leave_obj(obj);
}

// Internal lines are the cache's own bookkeeping in stored documents; an
// origin that sends them must not set an object's times, length or variant
// marks, nor get them stored.  Blocks read back from storage keep them.
TEST(ResponseHeaders, InternalLinesFromTheNetworkAreDropped) {
    // The internal lines come in two spellings, so the dropping must ignore case. 4000000000 does
    // not fit a signed 32-bit integer, which also checks the width of the expiry time read back
    // from storage.
    const std::string block =
        "HTTP/1.0 200 OK\r\nX-quib-internal-alt-expires: 4000000000\r\n"
        "x-QUIB-internal-rq-cookie: forged\r\nX-quib-internal-content-length: 7\r\n"
        "Server: t\r\n\r\n";
    for (const bool from_storage : {false, true}) {
        TestUrl u("http", "parse.test", 80, from_storage ? "/stored" : "/net");
        mem_obj *obj = private_obj(&u.u);
        server_answer a{};
        // The mark must be set before the first bytes are fed, because the lines are judged as
        // they are parsed.
        if (from_storage) a.state |= ANSWER_FROM_STORAGE;
        ASSERT_EQ(feed(&a, obj, block, 3), 0);
        if (from_storage) {
            EXPECT_EQ(a.expires, 4000000000);
            EXPECT_EQ(a.internal_content_length, 7);
            // The status line, the three internal lines and Server.
            EXPECT_EQ(header_pairs(obj).size(), 5u);
        } else {
            EXPECT_NE(a.expires, 4000000000);
            EXPECT_EQ(a.internal_content_length, 0);
            EXPECT_EQ(header_pairs(obj), (Pairs{{"HTTP/1.0", "200 OK"}, {"Server:", "t"}}));
        }
        leave_obj(obj);
    }
}

// Analysis of single lines after a status line.
server_answer analyze(std::initializer_list<const char *> lines) {
    // The lines go straight to analyze_header and not through feed, so decisions made at the end
    // of a block are absent: a missing Content-Length does not add OBJ_RELAY_ONLY or OBJ_NO_CACHE
    // here.
    server_answer a{};
    // The status line goes first because later lines depend on it: must-understand, for one, is
    // judged by the status. Both buffers are writable, as analyze_header takes a plain char
    // pointer.
    char status[] = "HTTP/1.1 200 OK";
    analyze_header(status, &a);
    for (const char *l : lines) {
        std::string line(l);
        analyze_header(line.data(), &a);
    }
    return a;
}

TEST(AnalyzeHeader, StatusLine) {
    struct Case { const char *line; int status, major, minor; };
    // The protocol name matches in any case and the reason phrase may be missing. Without a status
    // code the version is still recorded and the status stays 0.
    const Case cases[] = {
        {"HTTP/1.1 304 Not Modified", 304, 1, 1},
        {"http/1.0 200", 200, 1, 0},
        {"HTTP/1.0", 0, 1, 0},          // no blank: wrong header
        {"ICY 200 OK", 0, 0, 0},        // not a status line: ignored
    };
    for (const Case &c : cases) {
        server_answer a{};
        std::string line(c.line);
        analyze_header(line.data(), &a);
        EXPECT_EQ(a.status, c.status) << c.line;
        EXPECT_EQ(a.http_major, c.major) << c.line;
        EXPECT_EQ(a.http_minor, c.minor) << c.line;
    }
}

TEST(AnalyzeHeader, CacheControlAndExpiry) {
    // A fixed clock makes the expected times exact: an answer without a usable Date counts its
    // lifetime from this value.
    global_sec_timer = 1700000000;
    const time_t date = 784111777;   // Sun, 06 Nov 1994 08:49:37 GMT
    {
        server_answer a = analyze({"Cache-Control: private, max-age=600"});
        EXPECT_TRUE(a.flags & OBJ_NO_CACHE);  // not shared, whatever its lifetime
        EXPECT_EQ(a.max_age, 600);
    }
    {
        // Every directive counts, names in any case; s-maxage wins over
        // max-age for a shared cache and forbids stale use; a malformed
        // lifetime is none; the first lifetime of a kind wins.
        server_answer a = analyze({"Cache-Control: MAX-AGE=10, no-cache", "Cache-Control: s-maxage=20, max-age=5",
                                   "Cache-Control: stale-while-revalidate=30, stale-if-error=\"40\""});
        // Traced in order: max-age=10 sets 10, s-maxage=20 replaces it, and the later max-age=5
        // changes nothing.
        EXPECT_EQ(a.max_age, 20);
        // The comparison is exact. OBJ_PROXY_REVALIDATE comes from s-maxage and
        // OBJ_ALWAYS_REVALIDATE from no-cache; no directive here may set OBJ_NO_CACHE.
        EXPECT_EQ(a.flags, OBJ_HAS_MAX_AGE | OBJ_HAS_S_MAXAGE | OBJ_PROXY_REVALIDATE | OBJ_ALWAYS_REVALIDATE);
        EXPECT_EQ(a.stale_while_revalidate, 30);
        EXPECT_EQ(a.stale_if_error, 40);
        server_answer bad = analyze({"Cache-Control: max-age=1a, max-age=-1, max-age", "Age: 3x"});
        EXPECT_EQ(bad.flags, 0u);
        EXPECT_EQ(bad.age, 0);
    }
    {
        server_answer a = analyze({"Date: Sun, 06 Nov 1994 08:49:37 GMT", "Cache-Control: max-age=600"});
        EXPECT_EQ(a.date, date);
        EXPECT_TRUE(a.flags & OBJ_HAS_MAX_AGE);
        EXPECT_EQ(a.max_age, 600);
        // The lifetime counts from the answer's own Date, which came first: 784111777 + 600 =
        // 784112377.
        EXPECT_EQ(a.expires, date + 600);
        // Blanks around "=" are outside the grammar: no lifetime.
        for (const char *cc : {"Cache-Control: max-age = 600", "Cache-Control: max-age =600",
                               "Cache-Control: max-age= 600", "Cache-Control: s-maxage =600"}) {
            server_answer loose = analyze({cc});
            EXPECT_FALSE(loose.flags & OBJ_HAS_MAX_AGE) << cc;
        }
    }
    {
        server_answer a = analyze({"Cache-Control: max-age=600", "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                                   "Expires: Sun, 06 Nov 1994 09:49:37 GMT"});
        // The order of the lines matters: at the time of max-age no Date was known, so the clock
        // was used, giving 1700000600. The Date that follows does not move it.
        EXPECT_EQ(a.expires, global_sec_timer + 600);   // before any Date; Expires ignored
        EXPECT_FALSE(a.flags & OBJ_HAS_EXPIRES);
    }
    {
        server_answer a = analyze({"Expires: Sun, 06 Nov 1994 09:49:37 GMT", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT"});
        EXPECT_EQ(a.expires, date + 3600);
        EXPECT_EQ(a.last_modified, date);
        EXPECT_EQ(a.flags, OBJ_HAS_EXPIRES | OBJ_HAS_LAST_MODIFIED);
    }
    {
        // An invalid Expires means already expired.
        server_answer a = analyze({"Expires: 0", "Last-Modified: yesterday", "Date: never"});
        EXPECT_EQ(a.expires, 0);
        // An unreadable Date leaves the current time in its place, and an unreadable Last-Modified
        // leaves no flag; only Expires keeps a meaning when it is invalid.
        EXPECT_EQ(a.date, global_sec_timer);
        EXPECT_EQ(a.flags, OBJ_HAS_EXPIRES);
    }
    {
        server_answer a = analyze({"Cache-Control: proxy-revalidate", "Connection: keep-alive", "Connection: close",
                                   "Age: 42", "Content-Length: -5"});
        // The later "Connection: close" takes back the keep-alive before it, so OBJ_KEEP_ALIVE is
        // missing from the exact set of flags.
        EXPECT_EQ(a.flags, OBJ_PROXY_REVALIDATE | OBJ_NO_CACHE);  // a length that is no length: not kept
        EXPECT_EQ(a.age, 42);
        EXPECT_EQ(a.content_length, 0);
    }
}

TEST(AnalyzeHeader, AgeIsTheFirstValueOfTheFirstLine) {
    struct Case { std::vector<const char *> lines; int age; };
    // Values above 2147483647 are held at that limit instead of overflowing. The first line
    // decides alone: once it is bad, a good second line is not used either.
    const Case cases[] = {
        {{"Age: 7200"}, 7200},
        {{"Age: 7200, 0"}, 7200},
        {{"Age: 7200", "Age: 0"}, 7200},
        {{"Age:  12 "}, 12},
        {{"Age: 2147483647"}, 2147483647},
        {{"Age: 2147483648"}, 2147483647},
        {{"Age: 99999999999999999999"}, 2147483647},
        {{"Age: old", "Age: 50"}, 0},       // a bad first line: no Age at all
        {{"Age: -5"}, 0},
        {{"Age: 1.5"}, 0},
        {{"Age: 10 20"}, 0},
        {{"Age:"}, 0},
    };
    for (const Case &c : cases) {
        server_answer a{};
        char status[] = "HTTP/1.1 200 OK";
        analyze_header(status, &a);
        std::string trace;
        for (const char *l : c.lines) {
            std::string line(l);
            trace += line + " | ";
            analyze_header(line.data(), &a);
        }
        EXPECT_EQ(a.age, c.age) << trace;
    }
}

TEST(AnalyzeHeader, ExpiresMustBeOneExactDate) {
    global_sec_timer = 1700000000;
    const time_t later = 2544393600;   // Thu, 18 Aug 2050 00:00:00 GMT
    struct Case { std::vector<const char *> lines; time_t expires; };
    // The first three are the date forms HTTP knows, and the two-digit year 50 must become 2050.
    // Each one after them departs in one point, such as the zone, a second blank, the case of
    // letters or a day that does not exist, and counts as already expired. Two Expires lines do so
    // even when they are equal.
    const Case cases[] = {
        {{"Expires: Thu, 18 Aug 2050 00:00:00 GMT"}, later},
        {{"Expires: Thursday, 18-Aug-50 00:00:00 GMT"}, later},
        {{"Expires: Thu Aug 18 00:00:00 2050"}, later},
        {{"Expires: Thu, 18 Aug 2050 00:00:00 UTC"}, 0},
        {{"Expires: Thu, 18 Aug 2050 00:00:00 AEST"}, 0},
        {{"Expires: Thu, 18 Aug 50 00:00:00 GMT"}, 0},
        {{"Expires: Thu, 18  Aug 2050 00:00:00 GMT"}, 0},
        {{"Expires: Thu, 18-Aug-2050 00:00:00 GMT"}, 0},
        {{"Expires: 02.01.18"}, 0},
        {{"Expires: Thu, 18 Aug 2050 0:00:00 GMT"}, 0},
        {{"Expires: thu, 18 aug 2050 00:00:00 gmt"}, 0},
        {{"Expires: Thu, 31 Feb 2050 00:00:00 GMT"}, 0},
        {{"Expires: Thu, 18 Aug 2050 24:00:00 GMT"}, 0},
        {{"Expires: Thu, 18 Aug 2050 00:00:00 GMT", "Expires: Thu, 18 Aug 2050 00:00:00 GMT"}, 0},
    };
    for (const Case &c : cases) {
        server_answer a{};
        char status[] = "HTTP/1.1 200 OK";
        analyze_header(status, &a);
        std::string trace;
        for (const char *l : c.lines) {
            std::string line(l);
            trace += line + " | ";
            analyze_header(line.data(), &a);
        }
        EXPECT_EQ(a.expires, c.expires) << trace;
        // The flag is expected for bad dates as well: an Expires line was present, so the 0 means
        // expired and not "no expiry given".
        EXPECT_TRUE(a.flags & OBJ_HAS_EXPIRES) << trace;
    }
    // Date and Last-Modified in another shape are no date.
    server_answer a = analyze({"Date: Thu, 18 Aug 2050 00:00:00 UTC", "Last-Modified: 18 Aug 2050"});
    EXPECT_EQ(a.date, global_sec_timer);
    EXPECT_FALSE(a.flags & OBJ_HAS_LAST_MODIFIED);
}

TEST(AnalyzeHeader, QualifiedDirectivesAndMustUnderstand) {
    // With field names in quotes the directive covers only those fields, so the answer as a whole
    // may still be kept, or used without asking again.
    EXPECT_FALSE(analyze({"Cache-Control: private=\"Set-Cookie\", max-age=60"}).flags & OBJ_NO_CACHE);
    EXPECT_FALSE(analyze({"Cache-Control: no-cache=\"X-A, X-B\", max-age=60"}).flags & OBJ_ALWAYS_REVALIDATE);
    // A list that is no field names counts as the whole answer.
    EXPECT_TRUE(analyze({"Cache-Control: private=\"a b\""}).flags & OBJ_NO_CACHE);
    EXPECT_TRUE(analyze({"Cache-Control: private=\"\", max-age=60"}).flags & OBJ_NO_CACHE);
    EXPECT_TRUE(analyze({"Cache-Control: private=\"a,\"b\""}).flags & OBJ_NO_CACHE);
    // Blanks around the sign break the qualified form, and the directive then counts in its
    // strict, unqualified sense. A lifetime written that way is dropped instead; in both cases the
    // doubt goes against reuse.
    EXPECT_TRUE(analyze({"Cache-Control: no-cache = \"X-A\""}).flags & OBJ_ALWAYS_REVALIDATE);
    // must-understand cancels no-store here because analyze() supplies status 200, which the cache
    // knows. The next line shows that no-store holds without it.
    EXPECT_FALSE(analyze({"Cache-Control: no-store, must-understand, max-age=60"}).flags & OBJ_NO_CACHE);
    EXPECT_TRUE(analyze({"Cache-Control: no-store, max-age=60"}).flags & OBJ_NO_CACHE);
    // Built by hand because analyze() always starts with status 200.
    server_answer odd{};
    char status[] = "HTTP/1.1 299 Odd";
    analyze_header(status, &odd);
    char cc[] = "Cache-Control: must-understand, max-age=60";
    analyze_header(cc, &odd);
    EXPECT_TRUE(odd.flags & OBJ_NO_CACHE);   // a status it does not know: not kept
}

TEST(AnalyzeHeader, VaryMembersAreFieldNames) {
    EXPECT_FALSE(analyze({"Vary: Accept-Encoding, User-Agent"}).flags & OBJ_NO_CACHE);
    // The star is accepted as a member at this stage and does not set OBJ_NO_CACHE; only members
    // that are no field names do, like the two below with a blank or quotes.
    EXPECT_FALSE(analyze({"Vary: *"}).flags & OBJ_NO_CACHE);
    EXPECT_TRUE(analyze({"Vary: Accept Encoding"}).flags & OBJ_NO_CACHE);
    EXPECT_TRUE(analyze({"Vary: \"Accept\""}).flags & OBJ_NO_CACHE);
}

TEST(AnalyzeHeader, ContentLengthIsDigits) {
    struct Case { const char *line; int length; bool kept; };
    // A list that repeats one number is accepted by this function, although feed refuses a block
    // with "5, 5" as malformed. With any other bad value the length stays 0 and the answer is not
    // kept.
    const Case cases[] = {
        {"Content-Length: 42", 42, true},
        {"Content-Length: 42, 42", 42, true},
        {"Content-Length: 42, 43", 0, false},
        {"Content-Length: +42", 0, false},
        {"Content-Length: 42x", 0, false},
        {"Content-Length: -5", 0, false},
        {"Content-Length: ", 0, false},
    };
    for (const Case &c : cases) {
        server_answer a = analyze({c.line});
        EXPECT_EQ(a.content_length, c.length) << c.line;
        EXPECT_EQ(!(a.flags & OBJ_NO_CACHE), c.kept) << c.line;
    }
}

TEST(AnalyzeHeader, InternalLinesOfStoredDocuments) {
    // These lines take effect although no storage mark is set, so analyze_header does not tell
    // where they came from. Keeping out those from the network has to happen before it is called.
    server_answer a = analyze({"X-quib-internal-request-time: 1000", "X-quib-internal-response-time: 1001",
                               "X-quib-internal-content-length: 77", "X-quib-internal-alt-expires: 5000",
                               "Expires: Sun, 06 Nov 1994 09:49:37 GMT"});
    EXPECT_EQ(a.request_time, 1000);
    EXPECT_EQ(a.response_time, 1001);
    EXPECT_EQ(a.internal_content_length, 77);
    // The stored time wins over the Expires line after it, which alone would give 784115377.
    EXPECT_EQ(a.expires, 5000);
    EXPECT_EQ(a.flags, OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED);
}

TEST(HeaderHelpers, DowngradeAndChunked) {
    struct Case { int rq_major, rq_minor; const char *block; int flags; };
    // The version is marked for downgrade when the answer's is higher than the request's, and
    // chunking only when the answer is chunked as well. An HTTP/1.0 answer to a 1.1 request needs
    // neither.
    const Case cases[] = {
        {1, 0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", DOWNGRADE_VERSION | DOWNGRADE_CHUNKED},
        {1, 0, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", DOWNGRADE_VERSION},
        {1, 1, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
        {1, 1, "HTTP/1.0 200 OK\r\n\r\n", 0},
        {0, 9, "HTTP/1.0 200 OK\r\n\r\n", DOWNGRADE_VERSION},
    };
    for (const Case &c : cases) {
        TestUrl u("http", "dg.test", 80, "/d");
        mem_obj *obj = private_obj(&u.u);
        server_answer a{};
        ASSERT_EQ(feed(&a, obj, c.block, strlen(c.block)), 0);
        TestRequest rq("dg.test", "/d", c.rq_major, c.rq_minor);
        EXPECT_EQ(downgrade(&rq.rq, obj), c.flags) << c.block;
        // Searching for "hunked" finds both spellings in the table. is_chunked looks at the answer
        // only, so it is 1 for the HTTP/1.1 request too.
        EXPECT_EQ(is_chunked(obj), std::strstr(c.block, "hunked") ? 1 : 0);
        leave_obj(obj);
    }
}

TEST(HeaderHelpers, HeaderNames) {
    av internal{const_cast<char *>("X-quib-internal-rq-User-Agent:"), const_cast<char *>("x"), nullptr};
    av lower{const_cast<char *>("x-quib-internal-alt-expires:"), const_cast<char *>("1"), nullptr};
    av plain{const_cast<char *>("Content-Type:"), const_cast<char *>("text/html"), nullptr};
    EXPECT_EQ(is_internal_header(&internal), 1);
    // This check is sensitive to case: the lower-case spelling is not counted as internal. Names
    // are stored with their colon, while header_is accepts the name with or without it and in any
    // case.
    EXPECT_EQ(is_internal_header(&lower), 0);
    EXPECT_EQ(is_internal_header(&plain), 0);
    EXPECT_EQ(header_is(&plain, "content-type"), 1);
    EXPECT_EQ(header_is(&plain, "Content-Type:"), 1);
    EXPECT_EQ(header_is(&plain, "Content-Length"), 0);
    EXPECT_EQ(header_is(nullptr, "A"), 0);
}

TEST(HeaderHelpers, VaryMarksCarryTheRequestValues) {
    TestUrl u("http", "vary.test", 80, "/v");
    mem_obj *obj = private_obj(&u.u);
    server_answer a{};
    // The uneven blanks around the commas must not end up in the names. The request below has no
    // Cookie2, so that member gets no mark, and its Accept header gets none because Vary does not
    // list it.
    const std::string block = "HTTP/1.1 200 OK\r\nVary: Accept-Language,  User-Agent ,Cookie2\r\n\r\nbody";
    ASSERT_EQ(feed(&a, obj, block, block.size()), 0);
    TestRequest rq("vary.test", "/v");
    rq.header("User-Agent:", "tester/1");
    rq.header("Accept:", "*/*");
    rq.header("Accept-Language:", "de");
    // Taken before the call, because process_vary_headers changes the size.
    const int size = obj->size;
    process_vary_headers(obj, &rq.rq);
    // Each mark starts with a line end because the marks go in after the last header and before
    // the terminator, leaving the body untouched. They add 40 + 41 = 81 bytes, by which the
    // object's size must grow.
    const std::string marks = "\r\nX-quib-internal-rq-Accept-Language: de\r\nX-quib-internal-rq-User-Agent: tester/1";
    EXPECT_EQ(chain_text(obj->container),
              "HTTP/1.1 200 OK\r\nVary: Accept-Language,  User-Agent ,Cookie2" + marks + "\r\n\r\nbody");
    EXPECT_EQ(obj->size, size + static_cast<int>(marks.size()));
    const Pairs pairs = header_pairs(obj);
    // The marks are appended to the parsed headers as well as to the stored text, so the status
    // line and Vary are followed by two more pairs.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"X-quib-internal-rq-Accept-Language:", "de"}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"X-quib-internal-rq-User-Agent:", "tester/1"}));
    leave_obj(obj);
}

}  // namespace

namespace {

TEST(ResponseHeaders, BodyBufferIsSizedFromTheContentLength) {
    struct Case { std::string block; int size; };
    // A known length is used as it is up to 8192, so 5 gives 5 and 20000 gives 8192. Without a
    // length, or with one too large to keep in memory, the buffer follows the bytes at hand: 64
    // for two bytes and 128 for a hundred.
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nab", 5},
        {"HTTP/1.0 200 OK\r\nContent-Length: 20000\r\n\r\nab", 8192},
        {"HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\nab", 64},   // above maxresident
        {"HTTP/1.0 200 OK\r\n\r\n" + std::string(100, 'b'), 128},
    };
    for (const Case &c : cases) {
        TestUrl u("http", "size.test", 80, "/b");
        mem_obj *obj = private_obj(&u.u);
        server_answer a{};
        ASSERT_EQ(feed(&a, obj, c.block, c.block.size()), 0);
        // Every block brings some body bytes along, so a second buffer must exist; the assertion
        // stops the test before the pointer is used.
        ASSERT_TRUE(obj->container->next);
        EXPECT_EQ(obj->container->next->size, c.size) << c.block;
        // hot must point to the first body buffer, not to the one with the headers.
        EXPECT_EQ(obj->hot, obj->container->next);
        leave_obj(obj);
    }
}

}  // namespace
