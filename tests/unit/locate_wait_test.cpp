// One fetch per URL: lookups that wait for a URL's first fetch, what they
// get once its answer is in (the object, or one of their own), and the
// marks that keep later lookups from waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cache/engine_util.h"
#include "cache/locate_wait.h"
#include "cache/obj_flags.h"
#include "cache/pass_marks.h"
#include "cache_test_util.h"
#include "quib/cache.h"
#include "util/clock.h"

using namespace cache_test;
using quib::engine::join_policy;
using quib::engine::OBJ_FIRST_FETCH;

namespace {

// Each lookup with these flags gives its caller a reference to let go of, which is why drop() ends
// in leave_obj.
constexpr int kLook = LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_MEMORY_ONLY;
// Waiting and leading are both allowed, so in the tests that use it the outcome depends on the
// URL's object and marks, not on the request.
constexpr join_policy kJoin{true, true};

// Pass marks and global_sec_timer are shared by the whole process. Marks are cleared on both sides
// of a test, and the clock is set afresh because one test moves it forward by hand.
class FirstFetch : public ::testing::Test {
protected:
    void SetUp() override {
        quib::engine::clear_pass_marks();
        std::atomic_ref<time_t>(global_sec_timer).store(time(nullptr));
    }
    void TearDown() override { quib::engine::clear_pass_marks(); }

    // A lookup of rq's URL in its own thread, as a session makes it.
    struct Waiter {
        // Must be joined before the Waiter goes away: destroying a std::thread that is still
        // joinable ends the process.
        std::thread thread;
        std::atomic<mem_obj *> got{nullptr};
        // Stays -1 until the lookup has returned. It is stored after got, so read both only after
        // the join.
        std::atomic<int> is_new{-1};
        void start(request *rq) {
            thread = std::thread([this, rq] {
                int n = 0;
                got = quib::engine::locate_joining(&rq->url, kLook, &n, rq, kJoin);
                is_new = n;
            });
        }
    };

    // Until the waiter holds its reference to obj (bounded).
    static bool waiting_on(mem_obj *obj, int refs) {
        // The leader holds one reference, so a count of 2 shows that the waiter has found the
        // object. Changing its state earlier could let the lookup start late and never wait at
        // all. Gives up after 5000 sleeps of 1 ms, five seconds or a little more.
        for (int i = 0; i < 5000; ++i) {
            if (quib::engine::refs_of(obj) >= refs) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Gives up one reference of the caller's. The dead flag is set before the state changes, so a
    // thread woken by STATE_READY already sees it.
    static void drop(mem_obj *obj) {
        quib::set_obj_flags(obj, OBJ_DEAD);
        change_state(obj, STATE_READY);
        leave_obj(obj);
    }
};

TEST_F(FirstFetch, MarksAreKeptByUrlUntilTheyRunOut) {
    TestUrl a("http", "marks.test", 80, "/a");
    // Scheme and host compare without regard to case, while the path's case and the port tell URLs
    // apart.
    TestUrl same("HTTP", "MARKS.test", 80, "/a");
    TestUrl other_path("http", "marks.test", 80, "/A");
    TestUrl other_port("http", "marks.test", 8080, "/a");
    EXPECT_FALSE(quib::engine::pass_marked(a.u));
    // A lifetime of 0 seconds leaves no mark.
    quib::engine::mark_pass(a.u, 0);
    EXPECT_FALSE(quib::engine::pass_marked(a.u));
    quib::engine::mark_pass(a.u, 10);
    EXPECT_TRUE(quib::engine::pass_marked(a.u));
    EXPECT_TRUE(quib::engine::pass_marked(same.u));
    EXPECT_FALSE(quib::engine::pass_marked(other_path.u));
    EXPECT_FALSE(quib::engine::pass_marked(other_port.u));
    // Moves the clock instead of sleeping. A mark given 10 seconds is already gone when exactly 10
    // have passed.
    std::atomic_ref<time_t>(global_sec_timer).fetch_add(10);
    EXPECT_FALSE(quib::engine::pass_marked(a.u));
}

TEST_F(FirstFetch, OnlyPlainGetsLeadAndCredentialsNeverWait) {
    // Waiting and leading are separate permissions: a range request, or one whose miss is denied,
    // may use another's fetch but not start the shared one.
    struct Case { int meth; unsigned flags; bool miss_denied; bool wait, lead; };
    const Case cases[] = {
        {METH_GET, 0, false, true, true},
        {METH_GET, RQ_HAS_RANGE, false, true, false},
        {METH_GET, 0, true, true, false},
        {METH_GET, RQ_HAS_AUTHORIZATION, false, false, false},
        {METH_HEAD, 0, false, false, false},
        {METH_POST, 0, false, false, false},
    };
    for (const Case &c : cases) {
        TestRequest r("policy.test", "/p");
        r.rq.meth = c.meth;
        r.rq.flags = c.flags;
        r.rq.proto = RQ_PROTO_HTTP;
        const join_policy p = quib::engine::join_policy_for(&r.rq, c.miss_denied);
        EXPECT_EQ(p.may_wait, c.wait) << c.meth << " " << c.flags;
        EXPECT_EQ(p.may_lead, c.lead) << c.meth << " " << c.flags;
    }
    TestRequest ftp("policy.test", "/f");
    ftp.rq.proto = RQ_PROTO_FTP;
    EXPECT_FALSE(quib::engine::join_policy_for(&ftp.rq, false).may_wait);
}

TEST_F(FirstFetch, AWaiterSharesTheObjectOnceItsHeadersAreIn) {
    TestRequest r("share.test", "/doc");
    int is_new = 0;
    mem_obj *first = quib::engine::locate_joining(&r.rq.url, kLook, &is_new, &r.rq, kJoin);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(is_new, 1);
    EXPECT_TRUE(quib::obj_has(first, OBJ_FIRST_FETCH));
    Waiter w;
    w.start(&r.rq);
    ASSERT_TRUE(waiting_on(first, 2));
    EXPECT_EQ(w.got.load(), nullptr);  // nothing before the header block
    first->status_code = 200;
    // An answer becomes shareable by losing OBJ_NEW. This has to come before the state change,
    // which lets the waiter decide: still new, the object would send it off to fetch its own.
    quib::clear_obj_flags(first, OBJ_NEW);
    change_state(first, STATE_HEADERS);
    w.thread.join();
    EXPECT_EQ(w.got.load(), first);
    EXPECT_EQ(w.is_new.load(), 0);
    EXPECT_FALSE(quib::engine::pass_marked(r.rq.url));
    // Two references are out, the leader's and the waiter's; this returns one and drop() the
    // other.
    leave_obj(first);
    drop(first);
}

TEST_F(FirstFetch, AnAnswerNotSharedSendsTheWaiterOffAndMarksTheUrl) {
    // A private answer stays new; a failed fetch dies before its headers.
    for (const bool fails : {false, true}) {
        // Each case needs its own path, since the first leaves its URL marked and a lookup of a
        // marked URL would not wait.
        TestRequest r("apart.test", fails ? "/failed" : "/private");
        int is_new = 0;
        mem_obj *first = quib::engine::locate_joining(&r.rq.url, kLook, &is_new, &r.rq, kJoin);
        ASSERT_NE(first, nullptr);
        Waiter w;
        w.start(&r.rq);
        ASSERT_TRUE(waiting_on(first, 2));
        if (fails) {
            quib::set_obj_flags(first, OBJ_DEAD);
            change_state(first, STATE_READY);
        } else {
            first->status_code = 200;
            // OBJ_NEW is left set here, unlike in the sharing test, and that keeps the waiter from
            // taking this object.
            quib::set_obj_flags(first, OBJ_NO_CACHE);
            change_state(first, STATE_HEADERS);
        }
        w.thread.join();
        mem_obj *own = w.got.load();
        ASSERT_NE(own, nullptr);
        EXPECT_NE(own, first);
        EXPECT_EQ(w.is_new.load(), 1);
        // The waiter's own object is new but not a first fetch, so no later lookup queues behind
        // it.
        EXPECT_FALSE(quib::obj_has(own, OBJ_FIRST_FETCH));
        EXPECT_TRUE(quib::engine::pass_marked(r.rq.url));
        // Marked: the next lookup neither waits for `first` nor leads.
        int n = 0;
        mem_obj *next = quib::engine::locate_joining(&r.rq.url, kLook, &n, &r.rq, kJoin);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(n, 1);
        EXPECT_FALSE(quib::obj_has(next, OBJ_FIRST_FETCH));
        drop(next);
        drop(own);
        drop(first);
    }
}

TEST_F(FirstFetch, AFirstFetchLeftNewMarksItsUrlWhenItGoes) {
    TestRequest r("gone.test", "/private");
    int is_new = 0;
    mem_obj *first = quib::engine::locate_joining(&r.rq.url, kLook, &is_new, &r.rq, kJoin);
    ASSERT_NE(first, nullptr);
    first->status_code = 200;
    quib::set_obj_flags(first, OBJ_NO_CACHE);
    // Reaching STATE_READY sets no mark by itself; the mark appears when the only reference is
    // given back below. drop() would not do here, as it would also make the object dead.
    change_state(first, STATE_READY);
    EXPECT_FALSE(quib::engine::pass_marked(r.rq.url));
    leave_obj(first);
    EXPECT_TRUE(quib::engine::pass_marked(r.rq.url));
}

TEST_F(FirstFetch, LookupsWithoutThePolicyNeverWait) {
    TestRequest r("nowait.test", "/doc");
    int is_new = 0;
    mem_obj *first = quib::engine::locate_joining(&r.rq.url, kLook, &is_new, &r.rq, kJoin);
    ASSERT_NE(first, nullptr);
    // An ordinary lookup (PURGE, a revalidation's private copy, ICP) gets
    // an object of its own at once.
    int n = 0;
    // Takes no join policy, so it returns at once even though `first` is still being fetched for
    // the same URL.
    mem_obj *plain = locate_in_mem(&r.rq.url, kLook, &n, &r.rq);
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(plain, first);
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(quib::obj_has(plain, OBJ_FIRST_FETCH));
    // Without LOCATE_CREATE a miss gives null. Two objects for this URL exist by now, but neither
    // has got as far as being ready.
    EXPECT_EQ(locate_in_mem(&r.rq.url, LOCATE_READY_ONLY | LOCATE_ANY_VARIANT, nullptr, &r.rq), nullptr);
    drop(plain);
    drop(first);
}

}  // namespace
