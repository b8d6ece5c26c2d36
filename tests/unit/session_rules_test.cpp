// Dispatch decisions of the client session: scheme codes, requests that
// bypass the cache, stop words, and the revalidation that max-age,
// max-stale and min-fresh ask for.
#include <gtest/gtest.h>

#include "http/dispatch.h"
#include "http/session_rules.h"

namespace {

TEST(SessionRules, SchemeCodes) {
    EXPECT_EQ(quib::request_proto("http"), RQ_PROTO_HTTP);
    EXPECT_EQ(quib::request_proto("HTTP"), RQ_PROTO_HTTP);
    EXPECT_EQ(quib::request_proto("Ftp"), RQ_PROTO_FTP);
    // https:// documents follow the rules of http:// ones.
    EXPECT_EQ(quib::request_proto("https"), RQ_PROTO_HTTP);
    EXPECT_EQ(quib::request_proto("HTTPS"), RQ_PROTO_HTTP);
    EXPECT_EQ(quib::request_proto("gopher"), RQ_PROTO_OTHER);
    EXPECT_EQ(quib::request_proto(nullptr), RQ_PROTO_OTHER);
}

TEST(SessionRules, RequestsThatBypassTheCache) {
    char login[] = "user";
    struct Case {
        int meth;
        uint32_t flags;
        bool with_login;
        bool uncacheable;
    } cases[] = {
        {METH_GET, 0, false, false},
        {METH_HEAD, 0, false, true},
        {METH_POST, 0, false, true},
        {METH_GET, RQ_HAS_NO_STORE, false, true},
        {METH_GET, RQ_HAS_AUTHORIZATION, false, false},  // the answer decides (RFC 9111 3.5)
        {METH_GET, 0, true, true},
        {METH_GET, RQ_HAS_NO_CACHE | RQ_HAS_MAX_AGE, false, false},
    };
    for (const Case &c : cases) {
        request rq{};
        rq.meth = c.meth;
        rq.flags = c.flags;
        rq.url.login = c.with_login ? login : nullptr;
        EXPECT_EQ(quib::uncacheable_request(&rq), c.uncacheable)
            << "meth " << c.meth << " flags " << c.flags << " login " << c.with_login;
    }
}

TEST(SessionRules, StopWordsMatchAsSubstringsOfThePath) {
    char cgi[] = "cgi-bin", q[] = "?";
    string_list second{q, nullptr};
    string_list words{cgi, &second};
    EXPECT_TRUE(quib::stop_cache_matches(&words, "/cgi-bin/x"));
    EXPECT_TRUE(quib::stop_cache_matches(&words, "/search?q=1"));
    EXPECT_FALSE(quib::stop_cache_matches(&words, "/static/a.png"));
    EXPECT_FALSE(quib::stop_cache_matches(&words, nullptr));
    EXPECT_FALSE(quib::stop_cache_matches(nullptr, "/cgi-bin/x"));
}

TEST(SessionRules, ClientDirectivesGiveRevalidationFlags) {
    struct Case {
        uint32_t flags;
        int max_age, max_stale, min_fresh;
        int age, lifetime;
        int rflags;
        bool stale_log;
    } cases[] = {
        // max-age: older than asked for
        {RQ_HAS_MAX_AGE, 60, 0, 0, 61, 1000, RFLAG_MUST_REVALIDATE, false},
        {RQ_HAS_MAX_AGE, 60, 0, 0, 60, 1000, 0, false},
        // max-stale: lifetime below the allowance revalidates, else stale is served
        {RQ_HAS_MAX_STALE, 0, 500, 0, 10, 100, RFLAG_MUST_REVALIDATE, true},
        {RQ_HAS_MAX_STALE, 0, 50, 0, 200, 100, RFLAG_SERVE_STALE, false},
        {RQ_HAS_MAX_STALE, 0, 50, 0, 10, 100, 0, false},
        // a heuristic lifetime is used by its size and marked
        {RQ_HAS_MAX_STALE, 0, 50, 0, 200, -100, RFLAG_SERVE_STALE | RFLAG_HEURISTIC, false},
        // min-fresh: must stay fresh that much longer
        {RQ_HAS_MIN_FRESH, 0, 0, 30, 80, 100, RFLAG_MUST_REVALIDATE, false},
        {RQ_HAS_MIN_FRESH, 0, 0, 20, 80, 100, 0, false},
        {RQ_HAS_MIN_FRESH, 0, 0, 20, 80, -100, RFLAG_HEURISTIC, false},
        // a request with a body is served as it is
        {RQ_HAS_MAX_AGE | RQ_HAS_CONTENT_LEN, 0, 0, 0, 500, 10, 0, false},
    };
    for (const Case &c : cases) {
        request rq{};
        rq.flags = c.flags;
        rq.max_age = c.max_age;
        rq.max_stale = c.max_stale;
        rq.min_fresh = c.min_fresh;
        bool stale_log = !c.stale_log;
        EXPECT_EQ(quib::directive_rflags(&rq, c.age, c.lifetime, &stale_log), c.rflags)
            << "flags " << c.flags << " age " << c.age << " lifetime " << c.lifetime;
        EXPECT_EQ(stale_log, c.stale_log);
    }
}

}  // namespace
