// Expiry decisions (server headers, refresh rules, negative caching), the
// freshness lifetime and the current age of an object.
// The configuration value's records carry the PCRE2 POSIX wrapper's regex_t,
// which cannot share a translation unit with <regex.h>: keep GoogleTest
// from including it.
#ifndef GTEST_HAS_POSIX_RE
#define GTEST_HAS_POSIX_RE 0
#endif
#include <gtest/gtest.h>

#include <string>

#include "cache_test_util.h"
#include "config/configuration.h"
#include "debug_log_capture.h"
#include "quib/cache.h"

using namespace cache_test;

namespace {

// Checks how an object's expiry, freshness lifetime and current age follow from its times, its
// flags and the clock. The object's times are mostly offsets from kDate, which is the same second
// as the Date header in the parsed blocks, and the clock is global_sec_timer, set by a test before
// a call that depends on it. One table drives set_expiry() alone, and another takes raw headers
// through feed(), set_expiry() and freshness_lifetime() in that order. The remaining tests fill in
// the object by hand. The clock and the negative_cache setting are shared state, so a new test has
// to set what it relies on.
constexpr time_t kDate = 1600000000;

// One row: the object's state before set_expiry(), the rule and setting in force, and the result.
// The flags say whether a time is present; a zero time by itself says nothing.
struct ExpiryCase {
    const char *name;
    uint32_t flags;          // object flags before set_expiry
    time_t expires, last_modified;
    int status;
    refresh_rule rule;       // valid = 0: no rule
    int negative;            // negative_cache
    time_t want_expires;
    uint32_t want_flags;     // flags after
};

TEST(Freshness, SetExpiry) {
    // The clock runs 50 seconds past Date to show which of the two counts. An expiry of kDate + 5
    // is already behind the clock, yet its row gets no OBJ_NO_CACHE, while one equal to Date does.
    // Estimates also start from Date; the negatively cached 404 starts from the clock and ends at
    // now + 300.
    constexpr time_t now = kDate + 50;
    // Minimum 60 s, 20 percent of the age since modification, maximum 3600 s, valid. Modified 1000
    // s before Date gives 200, which lies within the bounds and is used. 100 s gives 20, below the
    // minimum, so 60 is used. 100000 s gives 20000, above the maximum, and the result is again 60,
    // not 3600.
    const refresh_rule rule{60, 20, 3600, 1};
    // Without a rule the estimate is a tenth of the time between Last-Modified and Date: 1000 s
    // gives 100, while 10000000 s would give 1000000 and is cut to 86400.
    const ExpiryCase cases[] = {
        {"server expiry kept", OBJ_HAS_EXPIRES, kDate + 100, 0, 200, {}, 0, kDate + 100, OBJ_HAS_EXPIRES},
        {"expired on arrival", OBJ_HAS_EXPIRES, kDate, 0, 200, {}, 0, kDate, OBJ_HAS_EXPIRES | OBJ_NO_CACHE},
        {"nothing to estimate from", 0, 0, 0, 200, {}, 0, kDate,
         OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED | OBJ_NO_CACHE},
        {"a tenth of the age since modified", OBJ_HAS_LAST_MODIFIED, 0, kDate - 1000, 200, {}, 0, kDate + 100,
         OBJ_HAS_LAST_MODIFIED | OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED},
        {"at most a day", OBJ_HAS_LAST_MODIFIED, 0, kDate - 10000000, 200, {}, 0, kDate + 86400,
         OBJ_HAS_LAST_MODIFIED | OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED},
        {"rule leaves a short expiry", OBJ_HAS_EXPIRES, kDate + 10, 0, 200, rule, 0, kDate + 10, OBJ_HAS_EXPIRES},
        {"rule leaves a long expiry", OBJ_HAS_EXPIRES, kDate + 99999, 0, 200, rule, 0, kDate + 99999,
         OBJ_HAS_EXPIRES},
        {"rule leaves a max-age", OBJ_HAS_MAX_AGE, kDate + 3000, 0, 200, rule, 0, kDate + 3000, OBJ_HAS_MAX_AGE},
        {"rule keeps an expiry inside", OBJ_HAS_EXPIRES, kDate + 600, 0, 200, rule, 0, kDate + 600, OBJ_HAS_EXPIRES},
        {"factor of a recent modification", OBJ_HAS_LAST_MODIFIED, 0, kDate - 1000, 200, rule, 0, kDate + 200,
         OBJ_HAS_LAST_MODIFIED | OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED},
        {"factor above max gives min", OBJ_HAS_LAST_MODIFIED, 0, kDate - 100000, 200, rule, 0, kDate + 60,
         OBJ_HAS_LAST_MODIFIED | OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED},
        {"factor below min gives min", OBJ_HAS_LAST_MODIFIED, 0, kDate - 100, 200, rule, 0, kDate + 60,
         OBJ_HAS_LAST_MODIFIED | OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED},
        {"modified in the future", OBJ_HAS_LAST_MODIFIED, 0, kDate + 5, 200, rule, 0, kDate + 60,
         OBJ_HAS_LAST_MODIFIED | OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED},
        {"rule without last-modified", 0, 0, 0, 200, rule, 0, kDate + 60, OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED},
        {"zero rule expires at once", 0, 0, 0, 200, {0, 0, 0, 1}, 0, kDate,
         OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED | OBJ_NO_CACHE},
        {"negative caching of a 404", OBJ_HAS_EXPIRES, kDate - 10, 0, 404, rule, 300, now + 300,
         OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED},
        {"negative caching off", 0, 0, 0, 404, {}, 0, kDate, OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED | OBJ_NO_CACHE},
        {"negative caching only for 404", OBJ_HAS_EXPIRES, kDate + 5, 0, 500, {}, 300, kDate + 5, OBJ_HAS_EXPIRES},
    };
    // The loop overwrites this setting for every row, so it is put back at the end for later
    // tests. The checks in the loop are EXPECTs, which don't return early; an ASSERT there could
    // skip the restore.
    const int saved_negative = quib::building().negative_cache;
    for (const ExpiryCase &c : cases) {
        SCOPED_TRACE(c.name);
        global_sec_timer = now;
        quib::building().negative_cache = c.negative;
        TestUrl u("http", "fresh.test", 80, "/f");
        mem_obj *obj = private_obj(&u.u);
        // Assigned rather than or-ed, because the flags are later compared as a whole and a
        // leftover bit would fail the row.
        obj->flags = c.flags;
        obj->times.date = kDate;
        obj->times.expires = c.expires;
        obj->times.last_modified = c.last_modified;
        obj->status_code = c.status;
        TestRequest rq("fresh.test", "/f");
        rq.rq.refresh_pattern = c.rule;
        set_expiry(&rq.rq, obj);
        EXPECT_EQ(obj->times.expires, c.want_expires);
        EXPECT_EQ(obj->flags, c.want_flags);
        leave_obj(obj);
    }
    quib::building().negative_cache = saved_negative;
}

TEST(Freshness, ExpiryFromParsedHeaders) {
    // The whole road: headers parsed, copied into the object, expiry decided.
    global_sec_timer = kDate;
    // The lifetimes are counted from Date: max-age gives 600 directly, Expires one hour later
    // gives 3600, and Expires equal to Date gives 0 and marks the object as not cacheable.
    struct Case { const char *block; bool no_cache; time_t lifetime; };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nDate: Sun, 13 Sep 2020 12:26:40 GMT\r\nCache-Control: max-age=600\r\n\r\n", false, 600},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nDate: Sun, 13 Sep 2020 12:26:40 GMT\r\nExpires: Sun, 13 Sep 2020 12:26:40 GMT\r\n\r\n",
         true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nDate: Sun, 13 Sep 2020 12:26:40 GMT\r\nExpires: Sun, 13 Sep 2020 13:26:40 GMT\r\n\r\n",
         false, 3600},
    };
    for (const Case &c : cases) {
        TestUrl u("http", "fresh.test", 80, "/p");
        mem_obj *obj = private_obj(&u.u);
        server_answer a{};
        ASSERT_EQ(feed(&a, obj, c.block, 3), 0);
        EXPECT_EQ(a.date, kDate);
        // set_expiry() works on the object and not on the parsed answer, so flags, times and
        // status have to be carried over before it is called.
        obj->flags |= a.flags;
        obj->times.date = a.date;
        obj->times.expires = a.expires;
        obj->times.max_age = a.max_age;
        obj->status_code = a.status;
        // No request means no refresh rule, so the result comes from the headers alone.
        set_expiry(nullptr, obj);
        EXPECT_EQ((obj->flags & OBJ_NO_CACHE) != 0, c.no_cache) << c.block;
        EXPECT_EQ(freshness_lifetime(obj), c.lifetime) << c.block;
        leave_obj(obj);
    }
}

TEST(Freshness, Lifetime) {
    TestUrl u("http", "fresh.test", 80, "/l");
    mem_obj *obj = private_obj(&u.u);
    obj->times.date = kDate;
    obj->times.expires = kDate + 500;
    obj->times.max_age = 60;
    // Both sources are present and disagree, 60 against 500; max-age wins.
    obj->flags = OBJ_HAS_MAX_AGE | OBJ_HAS_EXPIRES;
    EXPECT_EQ(freshness_lifetime(obj), 60);
    obj->flags = OBJ_HAS_EXPIRES;
    EXPECT_EQ(freshness_lifetime(obj), 500);
    // An expiry before Date gives 0, not -5, because a negative result has a meaning of its own,
    // shown next.
    obj->times.expires = kDate - 5;
    EXPECT_EQ(freshness_lifetime(obj), 0);
    obj->flags = OBJ_HAS_EXPIRES | OBJ_EXPIRY_COMPUTED;  // estimated: negative
    // The size is still the distance to the expiry, 70 seconds. The sign alone tells an estimate
    // from a lifetime the server gave.
    obj->times.expires = kDate + 70;
    EXPECT_EQ(freshness_lifetime(obj), -70);
    // The expiry time is still kDate + 70, but without its flag it is ignored.
    obj->flags = 0;
    EXPECT_EQ(freshness_lifetime(obj), 0);
    leave_obj(obj);
}

TEST(Freshness, CurrentAge) {
    struct Case { time_t date, age, request_time, response_time, now; int want; };
    // The age is the larger of the apparent age (response minus Date, at least 0) and the Age
    // header, plus the response delay, plus the time since the response. The third row is 100 + 2
    // + 8 = 110. In the last, response minus Date is -49 and counts as 0, so 0 + 1 + 2 = 3.
    const Case cases[] = {
        {kDate, 0, kDate, kDate, kDate, 0},
        {kDate, 0, kDate, kDate + 2, kDate + 10, 12},        // apparent 2 + delay 2 + resident 8
        {kDate, 100, kDate, kDate + 2, kDate + 10, 110},     // Age header wins over apparent age
        {kDate + 50, 0, kDate, kDate + 1, kDate + 3, 3},     // server clock ahead: apparent age 0
    };
    // Opened before the loop and with debug output enabled, since the check after the loop reads a
    // debug line that current_obj_age() writes.
    quib_test::DebugLogCapture log(DEFAULT_VERBOSITY | LOG_DBG);
    for (const Case &c : cases) {
        TestUrl u("http", "age.test", 80, "/a");
        mem_obj *obj = private_obj(&u.u);
        obj->times.date = c.date;
        obj->times.age = c.age;
        obj->request_time = c.request_time;
        obj->response_time = c.response_time;
        global_sec_timer = c.now;
        EXPECT_EQ(current_obj_age(obj), c.want);
        leave_obj(obj);
    }
    // The delay of 1 comes from the last row, where the response is one second after the request;
    // the others have 0 or 2. The spelling has to match the logged text.
    EXPECT_NE(log.text().find("current_obj_age(): responce_delay: 1\n"), std::string::npos);
}

}  // namespace
