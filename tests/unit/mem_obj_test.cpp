// One memory object: header lines added to a loaded block, appending to the
// chain, state changes seen by a waiting reader, resident size, detaching,
// and the storage keys.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>

#include "cache_test_util.h"
#include "quib/cache.h"
#include "util/raii.h"

using namespace cache_test;

namespace {

// An object whose chain holds a parsed header block and a body.
mem_obj *loaded_obj(const url *u, const std::string &block) {
    // Feeds the block through the answer parser, so header_len, eoh_len and the header list come
    // from real parsing. The caller gives the object back with leave_obj().
    mem_obj *obj = private_obj(u);
    server_answer a{};
    EXPECT_EQ(feed(&a, obj, block, block.size()), 0);
    EXPECT_TRUE(a.state & ANSWER_HEADERS_DONE);
    return obj;
}

// The new line goes in as CRLF plus header, in front of the terminator, whatever line ends the
// block uses. The terminator is kept as it was: CRLF CRLF is 4 bytes, LF LF is 2 and LF CRLF is 3,
// which is the eoh column.
TEST(MemObj, InsertedHeaderGoesBeforeTheBlankLine) {
    struct Case { const char *block; const char *expected; int eoh; };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nA: b\r\n\r\nBODY", "HTTP/1.0 200 OK\r\nA: b\r\nX-quib-internal-response-time: 5\r\n\r\nBODY", 4},
        {"HTTP/1.0 200 OK\nA: b\n\nBODY", "HTTP/1.0 200 OK\nA: b\r\nX-quib-internal-response-time: 5\n\nBODY", 2},
        {"HTTP/1.0 200 OK\r\nA: b\n\r\nBODY", "HTTP/1.0 200 OK\r\nA: b\r\nX-quib-internal-response-time: 5\n\r\nBODY", 3},
    };
    for (const Case &c : cases) {
        TestUrl u("http", "insert.test", 80, "/i");
        mem_obj *obj = loaded_obj(&u.u, c.block);
        EXPECT_EQ(obj->eoh_len, c.eoh);
        // Both lengths are noted before the insertion, since they must grow by the same amount as
        // the text.
        const int header_len = obj->header_len;
        const int size = obj->size;
        ASSERT_EQ(insert_header_to_obj("X-quib-internal-response-time:", "5", obj), 0);
        EXPECT_EQ(chain_text(obj->container), c.expected);
        // 2 bytes of CRLF, 30 of name with its colon, a space and the digit make 34.
        const int added = static_cast<int>(std::strlen("\r\nX-quib-internal-response-time: 5"));
        EXPECT_EQ(obj->header_len, header_len + added);
        EXPECT_EQ(obj->size, size + added);
        // The first buffer holds the header block and its terminator and nothing else; the body
        // sits in later buffers. Insertion depends on this, as the next test shows by breaking it.
        EXPECT_EQ(obj->container->used, obj->header_len + obj->eoh_len);
        auto pairs = header_pairs(obj);
        ASSERT_FALSE(pairs.empty());
        // The parsed list has to follow the raw block, so the pair is also added there, at the end
        // and with the colon in its name.
        EXPECT_EQ(pairs.back().first, "X-quib-internal-response-time:");
        EXPECT_EQ(pairs.back().second, "5");
        leave_obj(obj);
    }
}

// The object is built up step by step, with one condition still unmet at each refusal, until the
// last call succeeds.
TEST(MemObj, NothingIsInsertedWithoutAUsableBlock) {
    TestUrl u("http", "insert.test", 80, "/none");
    mem_obj *obj = private_obj(&u.u);
    EXPECT_EQ(insert_header_to_obj("A:", "b", obj), 1);   // no chain
    obj->container = alloc_buff(64);
    obj->hot = obj->container;
    EXPECT_EQ(insert_header_to_obj("A:", "b", obj), 1);   // header_len 0
    ASSERT_EQ(attach_data("HTTP/1.0 200 OK\r\n\r\n", 19, obj->container), 0);
    // The status line is 15 bytes and the terminator 4, which makes the 19 bytes stored. With
    // eoh_len 10 the block would end at 25, past the used part of the buffer.
    obj->header_len = 15;
    obj->eoh_len = 10;
    EXPECT_EQ(insert_header_to_obj("A:", "b", obj), 1);
    obj->eoh_len = 4;
    EXPECT_EQ(insert_header_to_obj(nullptr, "b", obj), 1);
    EXPECT_EQ(insert_header_to_obj("A:", nullptr, obj), 1);
    // 15 + 2 is 17, but the buffer holds 19 bytes.
    obj->eoh_len = 2;   // the buffer does not hold block + terminator exactly
    EXPECT_EQ(insert_header_to_obj("A:", "b", obj), 1);
    obj->eoh_len = 4;
    EXPECT_EQ(insert_header_to_obj("A:", "b", obj), 0);   // no header list: block only
    EXPECT_EQ(chain_text(obj->container), "HTTP/1.0 200 OK\r\nA: b\r\n\r\n");
    EXPECT_EQ(obj->headers, nullptr);
    leave_obj(obj);
}

// The first buffer has 34 of its 64 bytes in use. Of the 100 new bytes 30 fill it up and 70 go to
// a new buffer, which becomes the hot one.
TEST(MemObj, StoreInChainAppendsToTheHotBuffer) {
    TestUrl u("http", "chain.test", 80, "/c");
    mem_obj *obj = private_obj(&u.u);
    EXPECT_EQ(store_in_chain("x", 1, obj), -1);   // no hot buffer yet
    obj->container = alloc_buff(64);
    obj->hot = obj->container;
    obj->container->used = 34;
    std::memset(obj->container->data, 'h', 34);
    const std::string body(100, 'b');
    ASSERT_EQ(store_in_chain(body.data(), 100, obj), 0);
    EXPECT_EQ(obj->container->used, 64);
    ASSERT_TRUE(obj->container->next);
    EXPECT_EQ(obj->hot, obj->container->next);
    EXPECT_EQ(obj->hot->used, 70);
    EXPECT_EQ(chain_text(obj->container), std::string(34, 'h') + body);
    // A negative length is refused even though there is a hot buffer by now.
    EXPECT_EQ(store_in_chain("x", -1, obj), -1);
    leave_obj(obj);
}

// The reader takes state_lock before it looks at the state, so a change made before it gets there
// is seen without a wait. A wake-up for STATE_HEADERS only sends it round the loop again.
TEST(MemObj, ChangeStateWakesAWaitingReader) {
    TestUrl u("http", "state.test", 80, "/s");
    mem_obj *obj = private_obj(&u.u);
    auto reader = [](void *arg) -> void * {
        auto *o = static_cast<mem_obj *>(arg);
        quib::MutexGuard g(o->state_lock);
        timespec deadline{};
        // pthread_cond_timedwait takes an absolute time, on the realtime clock by default. After
        // ten seconds the reader gives up and returns the state it saw, so a lost wake-up fails
        // the test instead of hanging it.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        while (o->state != STATE_READY)
            if (pthread_cond_timedwait(&o->state_cond, &o->state_lock, &deadline) != 0) break;
        return reinterpret_cast<void *>(static_cast<intptr_t>(o->state));
    };
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, reader, obj), 0);
    change_state(obj, STATE_HEADERS);
    change_state(obj, STATE_READY);
    void *seen = nullptr;
    // The reader uses the object and its lock, so it has to end before leave_obj().
    pthread_join(t, &seen);
    EXPECT_EQ(reinterpret_cast<intptr_t>(seen), STATE_READY);
    leave_obj(obj);
}

// A buffer counts with its allocated size, not the used part, plus its own record. Header strings
// count without their final zero: 8 + 6 + 15 + 1 = 30 bytes, plus two av records.
TEST(MemObj, ResidentSizeCountsRecordBuffersAndHeaders) {
    TestUrl u("http", "size.test", 80, "/r");
    mem_obj *obj = loaded_obj(&u.u, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    int expected = sizeof(mem_obj);
    for (buff *b = obj->container; b; b = b->next) expected += b->size + static_cast<int>(sizeof(buff));
    expected += 2 * static_cast<int>(sizeof(av)) + 8 + 6 + 15 + 1;   // "HTTP/1.0" "200 OK" "Content-Length:" "3"
    EXPECT_EQ(calculate_resident_size(obj), expected);
    leave_obj(obj);
}

TEST(MemObj, DetachedObjectLeavesTheTableAndItsSize) {
    TestUrl u("http", "detach.test", 80, "/d");
    mem_obj *obj = loaded_obj(&u.u, "HTTP/1.0 200 OK\r\n\r\n");
    url_row *row = obj->row;
    // Taken before the resident size is added, so detaching must bring the row back to exactly
    // this value.
    const int before = row->size;
    obj->resident_size = calculate_resident_size(obj);
    increase_hash_size(row, obj->resident_size);
    {
        // The caller holds the row lock while the object is taken out of the row's list.
        quib::MutexGuard g(row->lock);
        detach_from_table(obj);
    }
    EXPECT_EQ(row->size, before);
    EXPECT_EQ(obj->row, nullptr);
    EXPECT_NE(row->first, obj);
    // Read after detaching, so the drop by one below is the work of destroy_obj() alone.
    const int objects = obj_number;
    destroy_obj(obj);   // as the reclamation does: nothing subtracted twice
    EXPECT_EQ(row->size, before);
    EXPECT_EQ(obj_number, objects - 1);
}

TEST(MemObj, StorageKeys) {
    struct Case { const char *proto, *host; int port; const char *path; int ftp; const char *obj_key, *url_key; };
    const Case cases[] = {
        {"http", "h", 80, "/a.html", 0, "h/a.html:80", "h/a.html:80"},
        {"HTTP", "h", 8080, "/q?x=1", 0, "h/q?x=1:8080", "h/q?x=1:8080"},
        {"ftp", "h", 21, "/pub/x", 1, "ftp://h/pub/x:21", "ftp://h/pub/x:21"},
        {"ftp", "h", 21, "/pub/y", 0, "h/pub/y:21", "ftp://h/pub/y:21"},
    };
    for (const Case &c : cases) {
        TestUrl u(c.proto, c.host, c.port, c.path);
        mem_obj *obj = private_obj(&u.u);
        obj->ftp_document = static_cast<uint8_t>(c.ftp);
        // The key strings belong to the caller, and XPtr releases them at the end of the round.
        quib::XPtr<char> ok(obj_storage_key(obj)), uk(url_storage_key(&u.u));
        ASSERT_TRUE(ok && uk);
        EXPECT_STREQ(ok.get(), c.obj_key);
        EXPECT_STREQ(uk.get(), c.url_key);
        leave_obj(obj);
    }
}

}  // namespace
