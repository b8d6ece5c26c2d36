// The checks where records change hands: a destroyed, never-built or
// foreign record handed to the idle set, the writer set, the URL table's
// calls, the table of active requests, the storage lookup or the session
// stops the process with the record's type, the word expected, the word
// found and the place; a live one goes through.  The checks run in debug
// and sanitizer builds only.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "cache/client_conn.h"
#include "cache/mem_obj_internal.h"
#include "cache_test_util.h"
#include "core/workq.h"
#include "http/idle_waiter.h"
#include "http/rq_hash.h"
#include "http/send_writer.h"
#include "storage/storage.h"
#include "util/abi_records.h"
#include "util/raii.h"

using namespace cache_test;

namespace {

// What the failure says, with the live word the type expects.
std::string failure(const char *type, uint32_t expected, const char *where, const char *what) {
    char word[16];
    std::snprintf(word, sizeof word, "0x%08x", expected);
    return std::string("record check failed: ") + type + " at .* in " + where + "\\(\\): expected " + word +
           ", found 0x[0-9a-f]{8} \\(" + what + "\\)";
}

class RecordCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quib::kRecordChecks) GTEST_SKIP() << "record checks are compiled out in release builds";
        // The idle set and the writers run threads of their own.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

struct Conn final : quib::IdleConnection {
    quib::Fd mine, peer;
    Conn() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            mine.reset(sv[0]);
            peer.reset(sv[1]);
        }
    }
    ~Conn() override { quib::leave_idle_set(this); }
    int socket() const override { return mine.get(); }
    void resume() override {}
    void expire() override {}
};

struct Write final : quib::ParkedWrite {
    int socket() const override { return -1; }
    long idle_limit_ms() const override { return 1; }
    Step write_some() override { return Step::Failed; }
    void finish(End) override {}
};

// Room where a record was built and destroyed: its memory is still the
// test's, so what a stale pointer finds there is what the destructor left.
template <typename T> struct Destroyed {
    alignas(T) unsigned char room[sizeof(T)];
    T *p;
    Destroyed() : p(new (room) T) { p->~T(); }
};

TEST_F(RecordCheck, DestroyedMemObjHandedBackToTheTable) {
    TestUrl u("http", "check.test", 80, "/freed");
    mem_obj *obj = private_obj(&u.u);
    ASSERT_TRUE(obj);
    EXPECT_DEATH(
        {
            destroy_obj(obj);
            leave_obj(obj);
        },
        failure("mem_obj", quib::kMemObjMagic, "leave_obj", "(a destroyed record|freed memory, or not a record)"));
    leave_obj(obj);
}

TEST_F(RecordCheck, MemObjNobodyBuiltIsRefused) {
    mem_obj zeroed{};
    EXPECT_DEATH(change_state(&zeroed, STATE_READY),
                 failure("mem_obj", quib::kMemObjMagic, "change_state", "never built, or zeroed"));
    // Another type's record where an object is expected.
    request rq{};
    quib::mark_record_live(&rq);
    EXPECT_DEATH(leave_obj(reinterpret_cast<mem_obj *>(&rq)),
                 failure("mem_obj", quib::kMemObjMagic, "leave_obj", "never built, or zeroed"));
    // Null stays what these calls always let through.
    release_obj(nullptr);
    leave_obj(nullptr);
    destroy_obj(nullptr);
}

TEST_F(RecordCheck, LiveMemObjGoesThrough) {
    TestUrl u("http", "check.test", 80, "/live");
    mem_obj *obj = private_obj(&u.u);
    ASSERT_TRUE(obj);
    change_state(obj, STATE_READY);
    EXPECT_EQ(obj->state, STATE_READY);
    leave_obj(obj);
}

TEST_F(RecordCheck, DestroyedConnectionParkedInTheIdleSet) {
    Destroyed<Conn> gone;
    EXPECT_DEATH(quib::park_idle(gone.p, 1000),
                 failure("IdleConnection", quib::kIdleConnMagic, "park_idle", "a destroyed record"));
    EXPECT_DEATH(quib::leave_idle_set(gone.p),
                 failure("IdleConnection", quib::kIdleConnMagic, "leave_idle_set", "a destroyed record"));
    Conn live;
    ASSERT_TRUE(quib::park_idle(&live, 1000));
}

TEST_F(RecordCheck, DestroyedSendHandedToTheWriters) {
    Destroyed<Write> gone;
    EXPECT_DEATH(quib::park_write(std::unique_ptr<quib::ParkedWrite>(gone.p)),
                 failure("ParkedWrite", quib::kParkedWriteMagic, "park_write", "a destroyed record"));
}

TEST_F(RecordCheck, DestroyedClientConnectionMadeCurrent) {
    Destroyed<quib::ClientConnection> gone;
    EXPECT_DEATH(quib::ClientConnectionScope scope(*gone.p),
                 failure("ClientConnection", quib::kClientConnMagic, "ClientConnectionScope", "a destroyed record"));
}

TEST_F(RecordCheck, RequestOutsideASessionEntersTheActiveTable) {
    request rq{};
    rq.client_so = 9;
    EXPECT_DEATH(quib::rq_hash_insert(&rq),
                 failure("request", quib::kRequestMagic, "rq_hash_insert", "never built, or zeroed"));
    quib::mark_record_live(&rq);
    quib::mark_record_dead(&rq);
    EXPECT_DEATH(quib::rq_hash_insert(&rq),
                 failure("request", quib::kRequestMagic, "rq_hash_insert", "a destroyed record"));
}

TEST_F(RecordCheck, FreedStorageFoundByItsId) {
    storage_st s{};
    s.super.id = 7;
    quib::mark_record_live(&s);
    storages = &s;
    EXPECT_EQ(storage_by_id(7), &s);
    quib::mark_record_dead(&s);
    EXPECT_DEATH(storage_by_id(7), failure("storage_st", quib::kStorageMagic, "storage_by_id", "a destroyed record"));
    storages = nullptr;
}

void ignore_job(void *) {}

TEST_F(RecordCheck, ForeignItemTakenFromTheWorkQueue) {
    // An item workq_add did not make, linked in ahead of a real one: the
    // worker that pops it stops the process.
    EXPECT_DEATH(
        {
            static workq wq;
            static struct {
                workq_item item;
                uint32_t word;
            } foreign{};
            if (workq_init(&wq, 1, ignore_job) != 0) _exit(2);
            {
                quib::MutexGuard g(wq.mutex);
                wq.first = wq.last = &foreign.item;
            }
            if (workq_add(&wq, &foreign) != 0) _exit(3);
            for (int i = 0; i < 2000; ++i) usleep(5000);  // the worker ends it
        },
        failure("workq_item", quib::kWorkqItemMagic, "workq_server", "never built, or zeroed"));
}

TEST_F(RecordCheck, SessionGivenAnAcceptRecordNobodyMade) {
    auto *rec = static_cast<accept_record *>(xmalloc(sizeof(accept_record), "test"));
    ASSERT_TRUE(rec);
    *rec = accept_record{};
    rec->client_so = -1;
    EXPECT_DEATH(run_client(rec), failure("accept_record", quib::kAcceptMagic, "run_client", "never built, or zeroed"));
    xfree(rec);
}

}  // namespace
