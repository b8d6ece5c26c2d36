// The control plug-in's flag commands (each returns once the server acted;
// flushes running at the same time give the low mark back intact, with the
// core's own memory pass) and its copies of the server's state.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include <arpa/inet.h>

#include "actions.h"
#include "cache/obj_flags.h"
#include "cache_test_util.h"
#include "debug_log_capture.h"
#include "snapshot.h"
#include "quib/guards.hpp"
#include "quib/quib.h"
#include "util/raii.h"

namespace {

using quib_test::DebugLogCapture;

// Polls cond about once a millisecond and gives up with false after ms milliseconds. The condition
// is tested before the clock, so one that already holds returns at once, and steady_clock keeps
// the limit independent of wall clock changes.
bool eventually(const std::function<bool()> &cond, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A small complete document in the URL table, charged to its row as a
// finished load leaves it; with `in_use` the caller keeps its reference.
mem_obj *cached_document(const char *path, bool in_use) {
    cache_test::TestUrl u("http", "flush.test", 80, path);
    mem_obj *obj = locate_in_mem(&u.u, LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_MEMORY_ONLY, nullptr, nullptr);
    if (!obj) return nullptr;
    server_answer a{};
    cache_test::feed(&a, obj, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 64);
    {
        quib::MutexGuard g(obj->lock);
        --obj->writers;
    }
    quib::clear_obj_flags(obj, OBJ_NEW);
    change_state(obj, STATE_READY);
    obj->resident_size = calculate_resident_size(obj);
    increase_hash_size(obj->row, obj->resident_size);
    if (!in_use) leave_obj(obj);
    return obj;
}

void drop(mem_obj *obj) {
    quib::set_obj_flags(obj, OBJ_DEAD);
    leave_obj(obj);
}

// The memory pass runs for real over the URL table; with no storage a pass
// that sees lo_mark at 0 is a flush (SWAPout) that frees every unused
// document, and one that sees the configured mark drops above it, if at all.
TEST(Flush, RunsWithTheMarkAtZeroAndConcurrentFlushesKeepTheMark) {
    DebugLogCapture log(LOG_CACHE);
    // In use: every pass measures it and none can free it.
    mem_obj *held = cached_document("/held", true);
    ASSERT_TRUE(held);
    for (const char *path : {"/a", "/b", "/c"}) ASSERT_TRUE(cached_document(path, false));
    const int objects = obj_number;
    lo_mark_val = 4242;
    std::thread a(qbctl::flush_memory), b(qbctl::flush_memory), c(qbctl::flush_memory);
    a.join();
    b.join();
    c.join();
    const std::string text = log.text();
    EXPECT_EQ(count(text, "flush_mem_cache(): Start."), 3) << text;
    EXPECT_EQ(count(text, "flush_mem_cache(): SWAPout documents."), 3) << "a pass saw a mark above 0:\n" << text;
    EXPECT_EQ(count(text, "total_size < lo_mark"), 0) << text;
    EXPECT_EQ(obj_number, objects - 3);
    EXPECT_EQ(lo_mark_val, 4242);
    drop(held);
}

TEST(Flush, AMarkSetDuringThePassStays) {
    DebugLogCapture log(LOG_CACHE);
    mem_obj *doc = cached_document("/during", false);
    ASSERT_TRUE(doc);
    lo_mark_val = 100;
    // The pass chooses under the row locks: holding the document's row keeps
    // it there while a reconfiguration sets its own mark.
    quib::MutexGuard row(doc->row->lock);
    std::thread flush(qbctl::flush_memory);
    const bool choosing = eventually([&] { return log.text().find("flush_mem_cache(): kill_size=") != std::string::npos; });
    std::atomic_ref<int64_t>(lo_mark_val).store(777);
    row.unlock();
    flush.join();
    ASSERT_TRUE(choosing) << log.text();
    EXPECT_EQ(lo_mark_val, 777);
    EXPECT_NE(log.text().find("flush_mem_cache(): SWAPout documents."), std::string::npos);
}

TEST(FlagCommands, ReconfigureReturnsAfterTheNextReading) {
    huped = 0;
    skip_check = 0;
    std::atomic<bool> returned{false};
    std::thread t([&] {
        qbctl::reconfigure_and_wait(true);
        returned = true;
    });
    ASSERT_TRUE(eventually([] { return std::atomic_ref<int>(huped).load() == 1; }));
    // Checked straight after huped is seen, so skip_check has to be stored before huped is raised;
    // otherwise the main loop could act on the flag with the old setting.
    EXPECT_EQ(std::atomic_ref<int>(skip_check).load(), 1);
    // Leaves time for a premature return to show up in the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load()) << "returned before the configuration was read";
    // The test plays the server here. huped is still 1 at this point, so it is this notice that
    // releases the waiter, not the clearing of the flag.
    qbctl::note_configuration_read();
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 2000));
    t.join();
    // The flags are globals shared by the tests of this program, so they go back to zero.
    huped = 0;
    skip_check = 0;
}

// Unlike reconfigure, rotation has no separate notice: clearing logrotate is itself the signal the
// caller waits for.
TEST(FlagCommands, RotateReturnsOnceTheMainLoopClearedTheFlag) {
    logrotate = 0;
    std::atomic<bool> returned{false};
    std::thread t([&] {
        qbctl::rotate_and_wait();
        returned = true;
    });
    ASSERT_TRUE(eventually([] { return std::atomic_ref<int>(logrotate).load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());
    std::atomic_ref<int>(logrotate).store(0);
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 2000));
    t.join();
}

TEST(FlagCommands, VerbosityIsStoredAtOnce) {
    verbosity_level = DEFAULT_VERBOSITY;
    // The returned mask and the global must agree as soon as the call is back, with no waiting for
    // the main loop.
    const uint32_t now = qbctl::change_verbosity("Ac");
    EXPECT_EQ(now, uint32_t(LOG_SEVERE | LOG_PRINT | LOG_NOTICE));
    EXPECT_EQ(verbosity_level, uint32_t(LOG_SEVERE | LOG_PRINT | LOG_NOTICE));
    verbosity_level = DEFAULT_VERBOSITY;
}

TEST(RequestSnapshot, CopiesWhatTheRowLockGuardsAndFilters) {
    request rq{};
    rq.client_so = 300;
    rq.client_sa.sin_family = AF_INET;
    rq.client_sa.sin_addr.s_addr = inet_addr("127.0.0.7");
    rq.client_sa.sin_port = htons(4321);
    rq.my_sa.sin_family = AF_INET;
    rq.my_sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    rq.my_sa.sin_port = htons(3128);
    rq.request_time = 1000;
    rq.sent = 99;
    char method[] = "GET", host[] = "a.b", tag[] = "TCP_MISS";
    rq.method = method;
    rq.url.host = host;
    rq.tag = tag;
    // The row follows from the client socket: 300 % 255 = 45. A request linked into another row
    // would not be under the lock that guards its socket's row.
    rq_hash_row &row = rq_hash[rq.client_so % 255];
    {
        quibmod::MutexLock g(row.lock);
        rq.hash_next = row.link;
        row.link = &rq;
    }
    // No filters means every linked request is taken. With 1010 as the present time this one is 10
    // seconds old.
    auto all = qbctl::take_request_views({}, 1010);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].sent, 99);
    EXPECT_EQ(all[0].request_time, 1000);
    EXPECT_EQ(ntohs(all[0].client.sin_port), 4321);
    // The session changes the texts only under the row lock: they are read.
    ASSERT_TRUE(all[0].method && all[0].host && all[0].tag);
    EXPECT_EQ(*all[0].method, "GET");
    EXPECT_EQ(*all[0].host, "a.b");
    EXPECT_EQ(*all[0].tag, "TCP_MISS");
    // Null text pointers in the request become absent values, not empty strings.
    EXPECT_FALSE(all[0].proto || all[0].path);
    // The first three lines are 8, 32 and 15 characters, 55 together, so the size and rate lines
    // stay out of the comparison.
    EXPECT_EQ(qbctl::format_request(all[0], 1010).substr(0, 55),
              "GET a.b\n 127.0.0.7:4321->127.0.0.1:3128\n Tag: TCP_MISS\n");
    EXPECT_EQ(qbctl::take_request_views(qbctl::parse_request_filters("src=127.0.0.8"), 1010).size(), 0u);
    EXPECT_EQ(qbctl::take_request_views(qbctl::parse_request_filters("age>5 src=127.0.0.7"), 1010).size(), 1u);
    {
        // rq lives on this function's stack, so it has to leave the row before the test ends, or
        // the table would keep a dangling pointer.
        quibmod::MutexLock g(row.lock);
        row.link = rq.hash_next;
    }
    EXPECT_TRUE(qbctl::take_request_views({}, 1010).empty());
}

TEST(StatSnapshot, CopiesTheCountersAndTheModuleList) {
    {
        pthread_mutex_lock(&quib_stat.lock);
        quib_stat.requests = 41;
        quib_stat.hits_last_min = 3;
        quib_stat.drops = 2;
        pthread_mutex_unlock(&quib_stat.lock);
    }
    qbctl::StatSnapshot s = qbctl::take_stat_snapshot();
    EXPECT_EQ(s.stat.requests, 41);
    EXPECT_EQ(s.stat.hits_last_min, 3);
    EXPECT_EQ(s.stat.drops, 2);
    EXPECT_FALSE(s.pool);
    EXPECT_TRUE(s.modules.empty()) << "no module is loaded in this program";
    EXPECT_TRUE(s.storages.empty());
}

}  // namespace
