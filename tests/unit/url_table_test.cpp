// The URL table: hashing, every lookup mode of locate_in_mem, sharing and
// release of objects, stored copies, and concurrent lookups.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "cache/obj_flags.h"
#include "cache/engine_deps.h"
#include "cache/row_index.h"
#include "cache_test_util.h"
#include "debug_log_capture.h"
#include "module_test_util.h"
#include "quib/cache.h"
#include "storage/storage.h"
#include "storage_test_util.h"
#include "util/cycle_state.h"
#include "util/raii.h"
#include "util/xstrdup.h"

using namespace cache_test;
using namespace quib::storage;

namespace {

// A headers-match module that compares the "X-Variant:" header of object
// and request.
int match_variant(mem_obj *obj, request *rq, int *) {
    const char *stored = attr_value(obj->headers, "X-Variant:");
    if (!stored) return 0;
    const char *wanted = attr_value(rq->av_pairs, "X-Variant:");
    return wanted && std::strcmp(stored, wanted) == 0 ? 0 : 1;
}

// The eraser thread of the server, started once for the whole program: it
// runs until the process ends, as in the server.
void start_eraser() {
    static const bool started = [] {
        pthread_t t;
        if (pthread_create(&t, nullptr, eraser_thread, nullptr) != 0) return false;
        pthread_detach(t);
        return true;
    }();
    ASSERT_TRUE(started);
}

// Creates the object if none can be shared and takes a reference for the caller, so a successful
// call needs a matching leave_obj, or a parent object that takes the reference over.
constexpr int kShared = LOCATE_CREATE | LOCATE_TAKE_REF;

// Lookups run against the real storage side: a ready storage file, the
// storage index in a real Berkeley DB, the eraser, and the headers-match
// module.  The debug log says which lookups went to the index and what the
// eraser was handed.
class UrlTable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(index_.open());
        ASSERT_TRUE(storage_.ready());
        quib::cycle.storages_ready.store(true);
        start_eraser();
        drain_eraser();  // its queue takes entries from here on
        mods_.add<header_module>(MODULE_HEADERS, "variant",
                                 [](header_module &m) { m.match_headers = match_variant; });
    }
    void TearDown() override {
        drain_eraser();
        quib::cycle.storages_ready.store(false);
    }

    // Writes `block` into free blocks of the storage and records it in the
    // index under `key`, as a swap-out does; the position of its first block.
    off_t store(const std::string &key, const std::string &block) {
        storage_st *s = storage_.s();
        const unsigned n = static_cast<unsigned>((block.size() + kBlk - 1) / kBlk);
        disk_ref *taken;
        {
            quib::WriteGuard g(s->lock);
            taken = request_free_blks(s, n);
        }
        quib::XPtr<disk_ref> d(taken);
        if (!d) {
            ADD_FAILURE() << "no free blocks";
            return 0;
        }
        d->storage_id = s->super.id;
        d->size = static_cast<uint32_t>(block.size());
        d->stored = static_cast<uint32_t>(time(nullptr));
        d->expires = d->stored + 3600;
        for (uint32_t i = 0; i < n; ++i) {
            const size_t from = static_cast<size_t>(i) * kBlk;
            storage_.write_at(block_pos(s, d->blocks[i]), block.data() + from,
                              std::min<size_t>(kBlk, block.size() - from));
        }
        EXPECT_EQ(index_.put(key, d.get(), ref_bytes(d->blk_count)), DB_API_RES_OK);
        return block_pos(s, d->blocks[0]);
    }

    // Lookups that asked the storage index.
    int lookups() const {
        const std::string text = log_.text();
        int n = 0;
        for (const char *line : {"locate_in_mem(): Not found.", "locate_in_mem(): Found on disk:"})
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    // The keys the eraser was handed, once it took all that was queued.
    std::vector<std::string> erased() {
        drain_eraser();
        std::vector<std::string> keys;
        const std::string text = log_.text();
        const std::string got = "eraser(): Eraser got ";
        for (size_t at = text.find(got); at != std::string::npos; at = text.find(got, at + 1)) {
            const size_t from = at + got.size();
            std::string key = text.substr(from, text.find('\n', from) - from);
            if (key.rfind(kMarker, 0) != 0) keys.push_back(key);
        }
        return keys;
    }

    // Waits until the eraser took everything queued so far: it takes its
    // queue in order, so once it names a marker queued now, it is done with
    // what came before.  The marker's storage exists nowhere.
    void drain_eraser() {
        const std::string marker = kMarker + std::to_string(++markers_);
        for (int tries = 0;; ++tries) {
            char *key = quib::xstrdup(marker.c_str(), "test marker");
            auto *ref = static_cast<disk_ref *>(xmalloc(static_cast<int>(ref_bytes(1)), "test marker"));
            std::memset(ref, 0, ref_bytes(1));
            ref->storage_id = ~0u;
            if (put_on_eraser_queue(key, ref) == 0) break;
            xfree(key);
            xfree(ref);
            ASSERT_LT(tries, 5000) << "the eraser does not take entries";
            usleep(1000);
        }
        const std::string line = "eraser(): Eraser got " + marker + "\n";
        for (int tries = 0; log_.text().find(line) == std::string::npos; ++tries) {
            ASSERT_LT(tries, 5000) << "the eraser did not get to " << marker;
            usleep(1000);
        }
    }

    static constexpr const char *kMarker = "drained-";
    int markers_ = 0;
    quib_test::DebugLogCapture log_{LOG_STOR | LOG_DBG};
    // Goes last: the index forgets the modules once it closed its own.
    quib_test::TestModules mods_;
    quib_test::Index index_;
    quib_test::TestStorage storage_{64 * 4096};
};

// Makes a fresh object shareable, as the loader does once headers are in.
void publish(mem_obj *obj, int state = STATE_HEADERS) {
    // Lookups pass over an object while OBJ_NEW is set, so clearing the flag is what lets other
    // callers share it.
    quib::clear_obj_flags(obj, OBJ_NEW);
    change_state(obj, state);
}

int refs_of(mem_obj *obj) {
    quib::MutexGuard g(obj->lock);
    return obj->refs;
}

// Walks the row's list under the row lock and compares pointers only, without reading through obj
// itself.
bool row_holds(mem_obj *obj) {
    url_row &row = url_table[url_hash(&obj->url)];
    quib::MutexGuard g(row.lock);
    for (mem_obj *o = row.first; o; o = o->next)
        if (o == obj) return true;
    return false;
}

// The row's size has a lock of its own, separate from the one that guards the list.
int row_size(const url *u) {
    url_row &row = url_table[url_hash(u)];
    quib::MutexGuard g(row.size_lock);
    return row.size;
}

TEST_F(UrlTable, HashSumsNeighbourProductsOfHostAndPathOnly) {
    TestUrl ab("http", "ab", 80, "/");
    // Each character is multiplied by the one before it: 'b' * 'a' = 98 * 97 = 9506, and 9506 %
    // 1024 = 290. Host and path are summed separately, so no product joins the 'b' to the '/'.
    EXPECT_EQ(url_hash(&ab.u), (98 * 97) % 1024);   // "/" alone adds nothing
    TestUrl other_port("ftp", "ab", 21, "/");
    // Scheme and port do not enter the hash, so such URLs share a row and have to be told apart by
    // the comparison during the lookup.
    EXPECT_EQ(url_hash(&other_port.u), url_hash(&ab.u));
    // Only the last 35 characters of the path count.
    const std::string tail(40, 'x');
    TestUrl long1("http", "h", 80, ("/A" + tail).c_str());
    TestUrl long2("http", "h", 80, ("/B" + tail).c_str());
    // Both paths have 42 characters and differ only in the second one, which lies outside the last
    // 35.
    EXPECT_EQ(url_hash(&long1.u), url_hash(&long2.u));
    TestUrl no_host("http", nullptr, 80, "/ab");
    // A null host adds nothing. The path gives 98 * 97 + 97 * 47 = 14065, and 14065 % 1024 = 753.
    EXPECT_EQ(url_hash(&no_host.u), (98 * 97 + 97 * 47) % 1024);
    for (const char *path : {"/", "/index.html", "/a/b/c?d=e"}) {
        TestUrl u("http", "www.example.test", 8080, path);
        const int h = url_hash(&u.u);
        // The result indexes url_table directly, so it must lie between 0 and URL_TABLE_ROWS - 1.
        EXPECT_GE(h, 0);
        EXPECT_LT(h, URL_TABLE_ROWS);
    }
}

TEST_F(UrlTable, HostIgnoresCasePathDoesNot) {
    TestUrl u("http", "case.test", 80, "/page");
    int fresh = 0;
    mem_obj *obj = locate_in_mem(&u.u, kShared | LOCATE_MEMORY_ONLY, &fresh, nullptr);
    ASSERT_TRUE(obj);
    EXPECT_EQ(fresh, 1);
    publish(obj);

    TestUrl upper_host("HTTP", "CASE.Test", 80, "/page");
    // Without LOCATE_TAKE_REF a hit adds no reference, so the single leave_obj at the end balances
    // the creating call.
    EXPECT_EQ(locate_in_mem(&upper_host.u, LOCATE_ANY_VARIANT, nullptr, nullptr), obj);
    TestUrl upper_path("http", "case.test", 80, "/Page");
    EXPECT_EQ(locate_in_mem(&upper_path.u, LOCATE_ANY_VARIANT, nullptr, nullptr), nullptr);
    TestUrl other_port("http", "case.test", 81, "/page");
    EXPECT_EQ(locate_in_mem(&other_port.u, LOCATE_ANY_VARIANT, nullptr, nullptr), nullptr);
    TestUrl other_scheme("ftp", "case.test", 80, "/page");
    EXPECT_EQ(locate_in_mem(&other_scheme.u, LOCATE_ANY_VARIANT, nullptr, nullptr), nullptr);
    leave_obj(obj);
}

TEST_F(UrlTable, NewAndDeadObjectsAreSkippedAndASecondIsCreated) {
    TestUrl u("http", "skip.test", 80, "/x");
    mem_obj *first = locate_in_mem(&u.u, kShared | LOCATE_MEMORY_ONLY, nullptr, nullptr);
    ASSERT_TRUE(first);
    // Still OBJ_NEW: the second client fetches its own copy.
    int fresh = 0;
    // LOCATE_ANY_VARIANT lifts only the header match. It does not make an object that is still
    // OBJ_NEW shareable.
    mem_obj *second = locate_in_mem(&u.u, kShared | LOCATE_MEMORY_ONLY | LOCATE_ANY_VARIANT, &fresh, nullptr);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(url_table[url_hash(&u.u)].first, second);   // newest first
    EXPECT_EQ(first->row, second->row);

    publish(first);
    // The flag alone frees nothing while a reference is held. The object goes when leave_obj below
    // drops the last one.
    quib::set_obj_flags(first, OBJ_DEAD);
    publish(second);
    EXPECT_EQ(locate_in_mem(&u.u, LOCATE_ANY_VARIANT, nullptr, nullptr), second);
    const int before = obj_number;
    leave_obj(first);
    EXPECT_EQ(obj_number, before - 1);
    leave_obj(second);
    // A live object stays in its row with no references left, ready for the next lookup.
    EXPECT_TRUE(row_holds(second));
}

TEST_F(UrlTable, LookupsWithoutRequestNeedAnyVariant) {
    TestUrl u("http", "variant.test", 80, "/v");
    mem_obj *obj = locate_in_mem(&u.u, kShared | LOCATE_MEMORY_ONLY, nullptr, nullptr);
    ASSERT_TRUE(obj);
    publish(obj);
    // With neither a request nor LOCATE_ANY_VARIANT there is nothing to match the headers against,
    // so the lookup misses and must leave the reference count alone.
    EXPECT_EQ(locate_in_mem(&u.u, LOCATE_TAKE_REF, nullptr, nullptr), nullptr);
    EXPECT_EQ(refs_of(obj), 1);

    // With a request the headers-match chain decides.
    ASSERT_EQ(put_av_pair(&obj->headers, "X-Variant:", "a"), 0);
    TestRequest wants_a("variant.test", "/v");
    wants_a.header("X-Variant:", "a");
    TestRequest wants_b("variant.test", "/v");
    wants_b.header("X-Variant:", "b");
    EXPECT_EQ(locate_in_mem(&wants_a.rq.url, LOCATE_TAKE_REF, nullptr, &wants_a.rq), obj);
    EXPECT_EQ(refs_of(obj), 2);
    EXPECT_EQ(locate_in_mem(&wants_b.rq.url, LOCATE_TAKE_REF, nullptr, &wants_b.rq), nullptr);
    // LOCATE_ANY_VARIANT skips the headers-match chain even when a request is given. This hit
    // takes no reference, so two leaves below are enough: one for the creation and one for the
    // match of wants_a.
    EXPECT_EQ(locate_in_mem(&wants_b.rq.url, LOCATE_ANY_VARIANT, nullptr, &wants_b.rq), obj);
    leave_obj(obj);
    leave_obj(obj);
    // The object may still be read after its last leave because it is neither new nor dead and so
    // stays in the table.
    EXPECT_EQ(refs_of(obj), 0);
}

TEST_F(UrlTable, ReadyOnlyAndNewOnlyModes) {
    TestUrl u("http", "ready.test", 80, "/r");
    mem_obj *obj = locate_in_mem(&u.u, kShared | LOCATE_MEMORY_ONLY, nullptr, nullptr);
    ASSERT_TRUE(obj);
    publish(obj, STATE_HEADERS);
    const int icp = LOCATE_READY_ONLY | LOCATE_ANY_VARIANT;
    EXPECT_EQ(locate_in_mem(&u.u, icp, nullptr, nullptr), nullptr);
    change_state(obj, STATE_READY);
    const int accesses = obj->accesses;
    global_sec_timer += 5;
    EXPECT_EQ(locate_in_mem(&u.u, icp, nullptr, nullptr), obj);
    EXPECT_EQ(obj->accesses, accesses + 1);
    EXPECT_EQ(obj->last_access, global_sec_timer);
    EXPECT_EQ(refs_of(obj), 1);   // no reference taken

    int fresh = 0;
    mem_obj *own = locate_in_mem(&u.u, LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY | LOCATE_MEMORY_ONLY,
                                 &fresh, nullptr);
    ASSERT_TRUE(own);
    EXPECT_NE(own, obj);
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(own->writers, 1);
    EXPECT_EQ(own->decided, 1);
    EXPECT_EQ(own->state, STATE_WAITING);
    EXPECT_TRUE(own->flags & OBJ_NEW);
    EXPECT_EQ(lookups(), 0);
    leave_obj(own);   // new and unused: gone
    EXPECT_EQ(locate_in_mem(&u.u, LOCATE_ANY_VARIANT | LOCATE_TAKE_REF, nullptr, nullptr), obj);
    leave_obj(obj);
    leave_obj(obj);
}

TEST_F(UrlTable, LastLeaveKeepsLiveObjectAndDestroysDeadOne) {
    TestUrl u("http", "leave.test", 80, "/l");
    const int before = obj_number;
    mem_obj *obj = locate_in_mem(&u.u, kShared | LOCATE_MEMORY_ONLY, nullptr, nullptr);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj_number, before + 1);
    publish(obj, STATE_READY);
    obj->resident_size = calculate_resident_size(obj);
    const int size_before = row_size(&u.u);
    increase_hash_size(obj->row, obj->resident_size);
    EXPECT_EQ(row_size(&u.u), size_before + obj->resident_size);

    leave_obj(obj);
    EXPECT_TRUE(row_holds(obj));
    EXPECT_EQ(obj_number, before + 1);

    ASSERT_EQ(locate_in_mem(&u.u, LOCATE_TAKE_REF | LOCATE_ANY_VARIANT, nullptr, nullptr), obj);
    quib::set_obj_flags(obj, OBJ_DEAD);
    leave_obj(obj);
    EXPECT_EQ(obj_number, before);
    EXPECT_EQ(row_size(&u.u), size_before);
    EXPECT_EQ(locate_in_mem(&u.u, LOCATE_ANY_VARIANT, nullptr, nullptr), nullptr);
    EXPECT_TRUE(erased().empty());   // never stored
}

TEST_F(UrlTable, LeavingADeadObjectAlsoLeavesItsChild) {
    TestUrl u("http", "child.test", 80, "/c");
    mem_obj *parent = locate_in_mem(&u.u, kShared | LOCATE_MEMORY_ONLY, nullptr, nullptr);
    mem_obj *child = locate_in_mem(&u.u, kShared | LOCATE_MEMORY_ONLY | LOCATE_NEW_ONLY, nullptr, nullptr);
    ASSERT_TRUE(parent && child);
    // Hands the test's own reference over to the parent, so the test must not leave the child
    // itself.
    parent->child = child;   // the parent holds the child's reference
    const int before = obj_number;
    quib::set_obj_flags(parent, OBJ_DEAD);
    leave_obj(parent);       // child is still OBJ_NEW: it goes with its last reference
    EXPECT_EQ(obj_number, before - 2);
}

TEST_F(UrlTable, StoredCopyIsLoadedAndErasedWhenItDies) {
    TestUrl u("http", "disk.test", 80, "/d.html");
    const std::string key = "disk.test/d.html:80";
    const std::string block = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    store(key, block);
    TestRequest rq("disk.test", "/d.html");
    int fresh = -1;
    mem_obj *obj = locate_in_mem(&u.u, kShared, &fresh, &rq.rq);
    ASSERT_TRUE(obj);
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(obj->writers, 0);
    EXPECT_TRUE(obj->disk_ref);
    EXPECT_EQ(obj->flags & (OBJ_ON_DISK | OBJ_NEW), OBJ_ON_DISK);
    EXPECT_EQ(obj->ftp_document, 0);
    EXPECT_EQ(obj->state, STATE_READY);
    EXPECT_EQ(chain_text(obj->container), block);
    EXPECT_EQ(obj->resident_size, calculate_resident_size(obj));
    EXPECT_GE(row_size(&u.u), obj->resident_size);

    // Now others share it.
    EXPECT_EQ(locate_in_mem(&u.u, LOCATE_TAKE_REF, nullptr, &rq.rq), obj);
    leave_obj(obj);
    quib::set_obj_flags(obj, OBJ_DEAD);
    leave_obj(obj);
    EXPECT_EQ(erased(), std::vector<std::string>{key});
    EXPECT_EQ(index_.get(key), DB_API_RES_NOTFOUND);
}

TEST_F(UrlTable, StoredFtpDocumentIsKeyedWithItsScheme) {
    TestUrl u("ftp", "files.test", 21, "/pub/x");
    const std::string key = "ftp://files.test/pub/x:21";
    store(key, "HTTP/1.0 200 OK\r\n\r\n");
    mem_obj *obj = locate_in_mem(&u.u, kShared | LOCATE_ANY_VARIANT, nullptr, nullptr);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->ftp_document, 1);
    quib::set_obj_flags(obj, OBJ_DEAD);
    leave_obj(obj);
    EXPECT_EQ(erased(), std::vector<std::string>{key});
    EXPECT_EQ(index_.get(key), DB_API_RES_NOTFOUND);
}

TEST_F(UrlTable, StoredVariantThatDoesNotFitIsReplacedByAFreshObject) {
    TestUrl u("http", "vary.test", 80, "/page");
    store("vary.test/page:80", "HTTP/1.0 200 OK\r\nX-Variant: a\r\n\r\n");
    TestRequest rq("vary.test", "/page");
    rq.header("X-Variant:", "b");
    int fresh = 0;
    mem_obj *obj = locate_in_mem(&u.u, kShared, &fresh, &rq.rq);
    ASSERT_TRUE(obj);
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(lookups(), 1);   // the replacement is not looked up again
    EXPECT_FALSE(obj->flags & OBJ_ON_DISK);
    EXPECT_FALSE(obj->container);
    EXPECT_EQ(obj->writers, 1);
    EXPECT_EQ(refs_of(obj), 1);
    EXPECT_EQ(erased().size(), 1u);   // the stored variant is given up
    leave_obj(obj);
}

TEST_F(UrlTable, FailedOrUnavailableDiskLoadLeavesAnObjectToFetch) {
    TestUrl u("http", "fail.test", 80, "/f");
    const std::string key = "fail.test/f:80";
    const off_t at = store(key, "HTTP/1.0 200 OK\r\n\r\n");
    storage_st *s = storage_.s();
    for (bool ready : {false, true}) {
        {
            quib::WriteGuard g(s->lock);
            if (ready) s->flags |= STORAGE_READY;
            else s->flags &= ~STORAGE_READY;
        }
        // Ready, but the file lost the document's blocks: its read fails.
        if (ready) {
            ASSERT_EQ(truncate(storage_.file().c_str(), at), 0);
        }
        int fresh = 0;
        mem_obj *obj = locate_in_mem(&u.u, kShared | LOCATE_ANY_VARIANT, &fresh, nullptr);
        ASSERT_TRUE(obj);
        EXPECT_EQ(fresh, 1);
        EXPECT_EQ(obj->writers, 1);
        EXPECT_FALSE(obj->disk_ref);
        EXPECT_TRUE(obj->flags & OBJ_NEW);
        leave_obj(obj);
    }
    EXPECT_EQ(lookups(), 2);
    EXPECT_TRUE(erased().empty());
    EXPECT_EQ(index_.get(key), DB_API_RES_OK);
}

TEST_F(UrlTable, NegativeCountsEndTheProcess) {
    // The eraser thread runs: the child starts afresh instead of forking it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestUrl u("http", "neg.test", 80, "/n");
    EXPECT_EXIT(decrease_hash_size(&url_table[url_hash(&u.u)], 1 << 30), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(increase_hash_size(&url_table[0], -1), ::testing::ExitedWithCode(1), "");
    mem_obj *obj = private_obj(&u.u);
    ASSERT_TRUE(obj);
    EXPECT_EXIT({ release_obj(obj); release_obj(obj); }, ::testing::ExitedWithCode(0), "");
    leave_obj(obj);
}

// Several client threads look up, share and leave the same URLs while a
// "loader" publishes what it created; some objects die on the way.
TEST_F(UrlTable, ConcurrentLocateAndLeave) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    static const char *const kPaths[] = {"/one", "/two", "/three"};
    const int before = obj_number;
    struct Worker {
        int id;
        std::atomic<int> *created;
    };
    std::atomic<int> created{0};
    auto body = [](void *arg) -> void * {
        auto *w = static_cast<Worker *>(arg);
        for (int i = 0; i < kRounds; ++i) {
            // The thread's id shifts the path. In round 0, threads 0, 3 and 6 all use "/one", so
            // threads compete for the same objects.
            TestUrl u("http", "threads.test", 80, kPaths[(i + w->id) % 3]);
            int fresh = 0;
            mem_obj *obj = locate_in_mem(&u.u, kShared | LOCATE_MEMORY_ONLY | LOCATE_ANY_VARIANT, &fresh, nullptr);
            if (!obj) continue;
            if (fresh) {
                w->created->fetch_add(1);
                {
                    quib::MutexGuard g(obj->lock);
                    // The creator stops being a writer before it publishes. The count is shared,
                    // so it changes under the object's lock.
                    --obj->writers;
                }
                // Marked dead while OBJ_NEW still hides the object. After publish another thread
                // could already have picked it up.
                if (i % 7 == 0) quib::set_obj_flags(obj, OBJ_DEAD);   // failed load
                publish(obj, STATE_READY);
            } else if (i % 50 == 0) {
                // Other threads may still hold this object. Whoever leaves it last destroys it.
                quib::set_obj_flags(obj, OBJ_DEAD);                    // replaced
            }
            leave_obj(obj);
        }
        return nullptr;
    };
    pthread_t threads[kThreads];
    Worker workers[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        workers[t] = {t, &created};
        ASSERT_EQ(pthread_create(&threads[t], nullptr, body, &workers[t]), 0);
    }
    for (pthread_t &t : threads) pthread_join(t, nullptr);

    int live = 0;
    // A set, because two of the paths may hash to the same row, which must then be walked only
    // once.
    std::set<int> rows;
    for (const char *path : kPaths) {
        TestUrl u("http", "threads.test", 80, path);
        rows.insert(url_hash(&u.u));
    }
    for (int r : rows) {
        url_row &row = url_table[r];
        quib::MutexGuard g(row.lock);
        for (mem_obj *o = row.first; o; o = o->next) {
            EXPECT_EQ(o->refs, 0);
            EXPECT_FALSE(o->flags & (OBJ_DEAD | OBJ_NEW));
            ++live;
        }
    }
    EXPECT_GT(created.load(), 0);
    EXPECT_EQ(obj_number, before + live);
}

}  // namespace

namespace {

// Tens of thousands of objects: each row's index grows, every object is
// still found, the newer of two copies of one URL still wins, and objects
// taken out are gone from the index.
TEST_F(UrlTable, IndexGrowsWithThePopulation) {
    TestUrl same("http", "grow.test", 80, "/same");
    mem_obj *older = locate_in_mem(&same.u, kShared | LOCATE_MEMORY_ONLY, nullptr, nullptr);
    ASSERT_TRUE(older);
    publish(older, STATE_READY);
    mem_obj *newer = locate_in_mem(&same.u, kShared | LOCATE_NEW_ONLY | LOCATE_MEMORY_ONLY, nullptr, nullptr);
    ASSERT_TRUE(newer);
    publish(newer, STATE_READY);

    constexpr int kObjects = 40000;
    std::vector<mem_obj *> objs;
    auto path_of = [](int i) { return "/doc/" + std::to_string(i); };
    for (int i = 0; i < kObjects; ++i) {
        TestUrl u("http", "grow.test", 80, path_of(i).c_str());
        mem_obj *obj = locate_in_mem(&u.u, kShared | LOCATE_MEMORY_ONLY, nullptr, nullptr);
        ASSERT_TRUE(obj);
        publish(obj, STATE_READY);
        objs.push_back(obj);
    }
    uint32_t most = 0;
    for (const url_row &row : url_table) most = std::max(most, quib::index_buckets(&row));
    EXPECT_GE(most, 16u);

    EXPECT_EQ(locate_in_mem(&same.u, LOCATE_ANY_VARIANT, nullptr, nullptr), newer);
    for (int i = 0; i < kObjects; ++i) {
        TestUrl u("HTTP", "GROW.test", 80, path_of(i).c_str());
        ASSERT_EQ(locate_in_mem(&u.u, LOCATE_ANY_VARIANT, nullptr, nullptr), objs[i]) << i;
    }
    // Odd ones die and go; even ones stay findable.
    for (int i = 1; i < kObjects; i += 2) {
        quib::set_obj_flags(objs[i], OBJ_DEAD);
        leave_obj(objs[i]);
    }
    for (int i = 0; i < kObjects; ++i) {
        TestUrl u("http", "grow.test", 80, path_of(i).c_str());
        mem_obj *found = locate_in_mem(&u.u, LOCATE_ANY_VARIANT, nullptr, nullptr);
        if (i % 2) {
            ASSERT_EQ(found, nullptr) << i;
        } else {
            ASSERT_EQ(found, objs[i]) << i;
            quib::set_obj_flags(objs[i], OBJ_DEAD);
            leave_obj(objs[i]);
        }
    }
    for (mem_obj *obj : {older, newer}) {
        quib::set_obj_flags(obj, OBJ_DEAD);
        leave_obj(obj);
    }
    EXPECT_EQ(locate_in_mem(&same.u, LOCATE_ANY_VARIANT, nullptr, nullptr), nullptr);
}

}  // namespace
