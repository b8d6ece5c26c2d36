// The decisions of HTTP caching: Cache-Control directive lists, the fields
// that stay on one connection, Vary matching, a client's conditions against
// a stored answer, and how a stored answer may be reused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache_control.h"
#include "cache/answer_via.h"
#include "cache/conditional.h"
#include "cache/engine.h"
#include "cache/hop_by_hop.h"
#include "cache/reuse.h"
#include "cache_test_util.h"
#include "quib/cache.h"

using namespace cache_test;

namespace {

// Checks the caching decisions by direct calls, without a server. Most tests are tables: each row
// builds a fresh Stored answer, and where needed a TestRequest, sets headers or fields from the
// row and compares one function's result, so no row affects the next. The directive lists are
// checked through a callback whose output is flattened into one string. The reuse test also sets
// the global second counter, because the age of an answer is measured against it.
std::string directives(const char *list) {
    std::string out;
    quib::for_each_directive(list, [&](std::string_view n, std::string_view v, bool has) {
        // The equals sign depends on the flag and not on the value being non-empty, so "a=" with
        // an empty value can be told from a bare "a".
        out += "[" + std::string(n) + (has ? "=" + std::string(v) : "") + "]";
    });
    return out;
}

TEST(CacheControl, DirectiveLists) {
    EXPECT_EQ(directives("max-age=5, no-cache"), "[max-age=5][no-cache]");
    // Empty members are skipped and blanks around names, values and the equals sign are dropped,
    // while the case of the name is kept.
    EXPECT_EQ(directives(" Private ,,s-maxage = 7 "), "[Private][s-maxage=7]");
    // The comma inside the quotes belongs to the value and does not start a new directive; the
    // quotes themselves are removed.
    EXPECT_EQ(directives("no-cache=\"Set-Cookie, X\", max-age=1"), "[no-cache=Set-Cookie, X][max-age=1]");
    EXPECT_EQ(directives("a=\"open, b"), "[a=]");  // an unterminated quote ends the list
    EXPECT_EQ(directives(""), "");
    // Starts at -1 so that the 0 expected below proves the parser wrote the result.
    int n = -1;
    EXPECT_TRUE(quib::parse_delta_seconds("0", &n));
    EXPECT_EQ(n, 0);
    // A number too large for an int is accepted and held at the largest int, not refused or
    // wrapped round.
    EXPECT_TRUE(quib::parse_delta_seconds("99999999999999", &n));
    EXPECT_EQ(n, 2147483647);
    for (const char *bad : {"", "-1", "1x", " 1", "+3", "1.5"}) EXPECT_FALSE(quib::parse_delta_seconds(bad, &n)) << bad;
}

TEST(HopByHop, FixedSetAndConnectionList) {
    av *list = nullptr;
    // Naming a field here makes it hop-by-hop, in any case and with blanks around it.
    // transfer-encoding is listed to show that naming it has no effect.
    put_av_pair(&list, "Connection:", "X-Trace, close , transfer-encoding");
    put_av_pair(&list, "Accept:", "a");
    const quib::engine::hop_by_hop hop(list);
    for (const char *name : {"Connection:", "keep-alive:", "Proxy-Connection:", "TE:", "Trailer:", "Upgrade:",
                             "Proxy-Authenticate:", "Proxy-Authorization:", "x-trace:", "Close"})
        EXPECT_TRUE(hop.contains(name)) << name;
    // The framing stays whatever Connection says; other fields are end to end.
    for (const char *name : {"Transfer-Encoding:", "Content-Length:", "Accept:", "X-Trace-Id:", "Trailers:"})
        EXPECT_FALSE(hop.contains(name)) << name;
    free_av_list(list);
}

// A stored answer to vary.test/v with a 200 status line. u must be declared before obj, because
// members are initialised in that order and obj is made from u. The destructor body gives up obj
// while u still exists.
struct Stored {
    TestUrl u{"http", "vary.test", 80, "/v"};
    mem_obj *obj = private_obj(&u.u);
    Stored() { put_av_pair(&obj->headers, "HTTP/1.1", "200 OK"); }
    ~Stored() { leave_obj(obj); }
    void header(const char *a, const char *v) { put_av_pair(&obj->headers, a, v); }
};

// A stored answer keeps the request values it was chosen by as headers with the prefix
// X-quib-internal-rq-. In the row with two names, Accept is "a" both times but X-Lang was "de" and
// is now "fr", so the answer does not fit.
TEST(Vary, EveryListedHeaderMustMatch) {
    struct Case {
        const char *name, *vary;
        // marks go on the stored answer and stand for the earlier request; request holds the
        // headers of the new one.
        std::vector<std::pair<const char *, const char *>> marks, request;
        bool fits;
    };
    const Case cases[] = {
        {"no Vary", nullptr, {}, {{"Accept-Encoding:", "gzip"}}, true},
        {"same value", "Accept-Encoding", {{"X-quib-internal-rq-Accept-Encoding:", "gzip"}},
         {{"accept-encoding:", "gzip"}}, true},
        {"blanks around commas", "Accept", {{"X-quib-internal-rq-Accept:", "a,b"}}, {{"Accept:", "a , b"}}, true},
        {"other value", "Accept-Encoding", {{"X-quib-internal-rq-Accept-Encoding:", "gzip"}},
         {{"Accept-Encoding:", "br"}}, false},
        {"recorded but absent now", "Accept-Encoding", {{"X-quib-internal-rq-Accept-Encoding:", "gzip"}}, {}, false},
        {"absent then, present now", "Accept-Encoding", {}, {{"Accept-Encoding:", "gzip"}}, false},
        {"absent both times", "Accept-Encoding", {}, {}, true},
        {"second of two names differs", "Accept, X-Lang",
         {{"X-quib-internal-rq-Accept:", "a"}, {"X-quib-internal-rq-X-Lang:", "de"}},
         {{"Accept:", "a"}, {"X-Lang:", "fr"}}, false},
        {"star", "*", {}, {}, false},
        {"star among names", "Accept, *", {}, {}, false},
        {"empty members", " , Accept,, ", {}, {}, true},
        // A member that is no field name matches nothing, as "*".
        {"blank inside a member", "Accept Encoding", {}, {}, false},
        {"not a token", "Accept/Encoding", {}, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stored s;
        if (c.vary) s.header("Vary:", c.vary);
        for (auto &[a, v] : c.marks) s.header(a, v);
        TestRequest rq("vary.test", "/v");
        for (auto &[a, v] : c.request) rq.header(a, v);
        EXPECT_EQ(vary_fits(s.obj, &rq.rq, nullptr, nullptr) != 0, c.fits);
    }
    // A plug-in's rule takes a header over.
    Stored s;
    s.header("Vary:", "User-Agent");
    s.header("X-quib-internal-rq-User-Agent:", "one");
    TestRequest rq("vary.test", "/v");
    rq.header("User-Agent:", "two");
    EXPECT_EQ(vary_fits(s.obj, &rq.rq, nullptr, nullptr), 0);
    // The callback returns 1 for whatever name it is asked about, so the difference between "one"
    // and "two", which failed without a callback, no longer counts.
    EXPECT_EQ(vary_fits(s.obj, &rq.rq, [](const char *, void *) { return 1; }, nullptr), 1);
}

// A date of 0 means that the row has no date condition. In "tag wins over date" the date alone
// would give not modified, being 10 seconds after the last change, but the tag differs and
// decides.
TEST(Conditional, ClientConditionsAgainstTheStoredAnswer) {
    struct Case {
        const char *name, *inm;
        time_t ims;
        bool want;
    };
    constexpr time_t kModified = 1600000000;
    const Case cases[] = {
        {"same tag", "\"v1\"", 0, true},
        {"weak comparison", "W/\"v1\"", 0, true},
        {"in a list", "\"a\", W/\"v1\"", 0, true},
        {"star", "*", 0, true},
        {"other tag", "\"v2\"", 0, false},
        {"tag wins over date", "\"v2\"", kModified + 10, false},
        {"not modified since", nullptr, kModified, true},
        {"modified since", nullptr, kModified - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stored s;
        // The stored tag is weak, yet the plain "v1" of the first row must match it: the
        // comparison ignores the W/ mark.
        s.header("ETag:", "W/\"v1\"");
        s.obj->times.last_modified = kModified;
        TestRequest rq("vary.test", "/v");
        if (c.inm) rq.header("If-None-Match:", c.inm);
        if (c.ims) {
            rq.rq.if_modified_since = c.ims;
            // The date counts as a condition of the request through this flag, so field and flag
            // are set together.
            rq.rq.flags |= RQ_HAS_IF_MOD_SINCE;
        }
        // Holds for every row, as each one has a tag or a date.
        EXPECT_TRUE(quib::engine::client_conditional(&rq.rq));
        EXPECT_EQ(quib::engine::not_modified_for(&rq.rq, s.obj), c.want);
    }
    Stored s;
    s.header("ETag:", "\"v1\"");
    s.header("Set-Cookie:", "a=1");
    s.header("Cache-Control:", "max-age=5");
    s.obj->http_major = 1;
    s.obj->http_minor = 0;
    const std::string via = quib::engine::answer_via_line(1, 0);
    EXPECT_TRUE(via.starts_with("Via: 1.0 ")) << via;
    // Set-Cookie is left out of the 304 while ETag and Cache-Control are repeated. Age is the 3
    // passed in, and Via names the stored answer's version 1.0 although the status line says 1.1.
    EXPECT_EQ(quib::engine::not_modified_block(s.obj, 3),
              "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: max-age=5\r\nAge: 3\r\n" + via +
                  "\r\n");
}

// An answer is fresh while its age is below its lifetime. With a lifetime of 100, age 150 is 50
// seconds stale and fits a max-stale or stale-while-revalidate of 60; age 170 is 70 stale and does
// not. A min-fresh of 95 fails at age 10, since only 90 seconds are left. An estimated lifetime is
// flagged at age 90000, past the 86400 seconds of a day, though still fresh.
TEST(Reuse, FlagsFromBothSides) {
    constexpr time_t kNow = 1700000000;
    struct Case {
        const char *name;
        uint32_t flags;
        int lifetime, age;          // of the stored answer
        int swr;
        uint32_t rq_flags;
        int max_age, max_stale, min_fresh;
        // 0 means the stored answer may be served as it is, with no flag raised.
        int want;
    };
    const Case cases[] = {
        {"fresh", OBJ_HAS_MAX_AGE, 100, 10, 0, 0, 0, 0, 0, 0},
        {"stale", OBJ_HAS_MAX_AGE, 100, 200, 0, 0, 0, 0, 0, RFLAG_MUST_REVALIDATE},
        {"no-cache answer", OBJ_HAS_MAX_AGE | OBJ_ALWAYS_REVALIDATE, 100, 10, 0, 0, 0, 0, 0, RFLAG_MUST_REVALIDATE},
        {"client no-cache", OBJ_HAS_MAX_AGE, 100, 10, 0, RQ_HAS_NO_CACHE, 0, 0, 0, RFLAG_MUST_REVALIDATE},
        {"client max-age", OBJ_HAS_MAX_AGE, 100, 10, 0, RQ_HAS_MAX_AGE, 5, 0, 0, RFLAG_MUST_REVALIDATE},
        {"client min-fresh", OBJ_HAS_MAX_AGE, 100, 10, 0, RQ_HAS_MIN_FRESH, 0, 0, 95, RFLAG_MUST_REVALIDATE},
        {"client max-stale", OBJ_HAS_MAX_AGE, 100, 150, 0, RQ_HAS_MAX_STALE, 0, 60, 0, RFLAG_SERVE_STALE},
        {"too stale for max-stale", OBJ_HAS_MAX_AGE, 100, 170, 0, RQ_HAS_MAX_STALE, 0, 60, 0, RFLAG_MUST_REVALIDATE},
        {"max-stale against must-revalidate", OBJ_HAS_MAX_AGE | OBJ_MUST_REVALIDATE, 100, 150, 0, RQ_HAS_MAX_STALE,
         0, 60, 0, RFLAG_MUST_REVALIDATE},
        {"stale-while-revalidate", OBJ_HAS_MAX_AGE, 100, 150, 60, 0, 0, 0, 0, RFLAG_SERVE_STALE | RFLAG_BACKGROUND},
        {"past stale-while-revalidate", OBJ_HAS_MAX_AGE, 100, 170, 60, 0, 0, 0, 0, RFLAG_MUST_REVALIDATE},
        {"stale-while-revalidate with s-maxage", OBJ_HAS_MAX_AGE | OBJ_PROXY_REVALIDATE, 100, 150, 60, 0, 0, 0, 0,
         RFLAG_MUST_REVALIDATE},
        {"estimated past a day", OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED, 200000, 90000, 0, 0, 0, 0, 0, RFLAG_HEURISTIC},
        {"estimated, younger than a day", OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED, 200000, 9000, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Pins the clock to the moment the ages below are counted back from, so the result does
        // not depend on when the test runs.
        global_sec_timer = kNow;
        Stored s;
        s.obj->flags = c.flags;
        // All three times are equal, so the answer spent no time in transit and its age is exactly
        // c.age.
        s.obj->times.date = s.obj->request_time = s.obj->response_time = kNow - c.age;
        s.obj->times.max_age = c.lifetime;
        // Date plus lifetime, the same end as max_age gives. Both are filled in for every row, and
        // the row's flags tell which of them the answer really carried.
        s.obj->times.expires = kNow - c.age + c.lifetime;
        s.obj->stale_while_revalidate = c.swr;
        TestRequest rq("vary.test", "/v");
        rq.rq.flags = c.rq_flags;
        rq.rq.max_age = c.max_age;
        rq.rq.max_stale = c.max_stale;
        rq.rq.min_fresh = c.min_fresh;
        EXPECT_EQ(quib::engine::reuse_flags(&rq.rq, s.obj), c.want);
    }
}

// Without an explicit lifetime the status decides: 203, 301, 410 and 501 are kept, 302 and 500 are
// not. A max-age or an expiry makes 302 and 500 storable, but not 100, 206 or 304. A 404 needs
// either an explicit lifetime or a non-zero negative setting, such as the 300 here.
TEST(Reuse, WhatMayBeStored) {
    struct Case { int status; uint32_t flags; int negative; bool want; };
    const Case cases[] = {
        {200, OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED, 0, true},
        {203, 0, 0, true}, {301, 0, 0, true}, {410, 0, 0, true}, {501, 0, 0, true},
        {302, 0, 0, false}, {500, 0, 0, false},
        {302, OBJ_HAS_MAX_AGE, 0, true}, {500, OBJ_HAS_EXPIRES, 0, true},
        {404, 0, 0, false}, {404, 0, 300, true}, {404, OBJ_HAS_MAX_AGE, 0, true},
        {100, OBJ_HAS_MAX_AGE, 0, false}, {206, OBJ_HAS_MAX_AGE, 0, false}, {304, OBJ_HAS_MAX_AGE, 0, false},
    };
    for (const Case &c : cases) {
        Stored s;
        s.obj->status_code = c.status;
        s.obj->flags = c.flags;
        EXPECT_EQ(quib::engine::may_store(s.obj, c.negative), c.want) << c.status << " " << c.flags;
    }
}

}  // namespace
