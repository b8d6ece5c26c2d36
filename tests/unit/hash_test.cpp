// Hash table: placement, reference protocol, deferred deletion, walks and
// destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "quib/util.h"

namespace {

// An integer key travels in the pointer value itself. It points at no storage, so it must never be
// dereferenced or freed.
const void *ikey(uintptr_t k) { return reinterpret_cast<const void *>(k); }

// Atomic because count_free can run on a deleting thread while the test thread polls the total.
// Tests that use it reset it first.
std::atomic<int> freed{0};
void count_free(void *p) {
    freed++;
    free(p);
}

// strdup allocates with malloc, which is what lets count_free hand the text to free().
char *heap_text(const char *s) { return strdup(s); }

// row_back_ptr points into the h->table array, so subtracting the array's start gives the row
// number.
int row_index(hash *h, hash_entry *e) { return static_cast<int>(e->row_back_ptr - h->table); }

// Bounded wait until pred() holds.
template <typename P> bool eventually(P pred) {
    // At least two seconds of sleeping in all, but a condition that already holds returns at once.
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look, in case the condition came true during the last sleep.
    return pred();
}

}  // namespace

TEST(Hash, StringHashAndRowPlacement) {
    EXPECT_EQ(hash_string(""), 0u);
    // Each step multiplies by 8 and adds the byte: 8 * 97 + 98 = 874, while "ba" gives 881, so
    // order counts.
    EXPECT_EQ(hash_string("ab"), 8u * 97 + 98);
    EXPECT_EQ(hash_string("ba"), 8u * 98 + 97);
    // Wraps in 32 bits rather than misbehaving on long keys.
    std::string long_key(100, '\xff');
    uint32_t want = 0;
    // unsigned char makes each 0xff count as 255 rather than -1. Multiplying by 8 shifts by three
    // bits, so a byte followed by eleven others has left the 32-bit result.
    for (unsigned char c : long_key) want = want * 8 + c;
    EXPECT_EQ(hash_string(long_key.c_str()), want);

    hash *h = hash_create(7, HASH_KEY_STRING);
    ASSERT_NE(h, nullptr);
    hash_entry *ab, *ba;
    ASSERT_EQ(hash_put(h, "ab", nullptr, &ab), 0);
    ASSERT_EQ(hash_put(h, "ba", nullptr, &ba), 0);
    // 874 and 881 both leave 6 when divided by 7, so the two keys share a row and must coexist in
    // it.
    EXPECT_EQ(row_index(h, ab), (8 * 97 + 98) % 7);
    EXPECT_EQ(row_index(h, ba), (8 * 98 + 97) % 7);
    hash_release(h, ab);
    hash_release(h, ba);
    EXPECT_EQ(hash_destroy(h, nullptr), 0);

    hash *hi = hash_create(128, HASH_KEY_INT);
    hash_entry *e;
    ASSERT_EQ(hash_put(hi, ikey(1000), nullptr, &e), 0);
    // Integer keys are not mixed first: 1000 - 7 * 128 = 104 is the row.
    EXPECT_EQ(row_index(hi, e), 1000 % 128);
    hash_release(hi, e);
    hash_destroy(hi, nullptr);
}

TEST(Hash, CreateRefusesUnknownKeyType) {
    // A bad key type is reported by a null table, unlike a row count of 0, which ends the process.
    EXPECT_EQ(hash_create(8, 2), nullptr);
    EXPECT_EQ(hash_create(8, -1), nullptr);
}

TEST(Hash, PutGetReleaseAndExists) {
    for (int type : {HASH_KEY_INT, HASH_KEY_STRING}) {
        hash *h = hash_create(4, type);
        ASSERT_NE(h, nullptr);
        char key1[] = "one";
        const void *k1 = type == HASH_KEY_STRING ? static_cast<const void *>(key1) : ikey(1);
        const void *k5 = type == HASH_KEY_STRING ? static_cast<const void *>("five") : ikey(5);
        int data1 = 1, data5 = 5;
        hash_entry *e1, *e5, *got;
        ASSERT_EQ(hash_put(h, k1, &data1, &e1), 0);
        EXPECT_EQ(e1->ref_count, 1);
        ASSERT_EQ(hash_put(h, k5, &data5, &e5), 0);  // same row for int keys (5 mod 4)
        // A duplicate put leaves the first entry as it was: its data is still data1, and the count
        // of 2 seen later is the first put plus the one successful get.
        EXPECT_EQ(hash_put(h, k1, &data5, &got), EEXIST);
        if (type == HASH_KEY_STRING) key1[0] = 'X';  // the table keeps its own copy
        const void *lookup = type == HASH_KEY_STRING ? static_cast<const void *>("one") : ikey(1);
        ASSERT_EQ(hash_get(h, lookup, &got), 0);
        EXPECT_EQ(got, e1);
        EXPECT_EQ(got->data, &data1);
        EXPECT_EQ(e1->ref_count, 2);
        // A miss returns 1, not an errno value. Key 9 falls in the same row as 1 and 5 (9 mod 4 =
        // 1), so the lookup has to pass over entries that do not match.
        EXPECT_EQ(hash_get(h, type == HASH_KEY_STRING ? static_cast<const void *>("none") : ikey(9), &got), 1);
        EXPECT_EQ(hash_release(h, e1), 0);
        // Dropping the last reference does not remove the entry; it stays in the table and its
        // count can still be read.
        EXPECT_EQ(hash_release(h, e1), 0);
        EXPECT_EQ(e1->ref_count, 0);
        hash_release(h, e5);
        // No free function is passed because the data are local variables.
        EXPECT_EQ(hash_destroy(h, nullptr), 0);
    }
}

TEST(Hash, DeletedButHeldEntryBlocksItsKeyUntilGone) {
    hash *h = hash_create(16, HASH_KEY_STRING);
    hash_entry *mine, *other;
    freed = 0;
    ASSERT_EQ(hash_put(h, "k", heap_text("v"), &mine), 0);
    ASSERT_EQ(hash_get(h, "k", &other), 0);  // a second holder
    // hash_delete blocks while someone else holds the entry, so it needs its own thread; this one
    // keeps the second reference.
    std::thread deleter([&] { EXPECT_EQ(hash_delete(h, mine, count_free), 0); });
    // The deleter marks the entry and waits for the other holder.
    ASSERT_TRUE(eventually([&] {
        // The flags are written by the other thread, so they are read under the row's lock.
        pthread_mutex_lock(&mine->row_back_ptr->lock);
        const bool marked = mine->flags & HASH_ENTRY_DELETED;
        pthread_mutex_unlock(&mine->row_back_ptr->lock);
        return marked;
    }));
    hash_entry *tmp;
    EXPECT_EQ(hash_get(h, "k", &tmp), 1);            // invisible to lookups
    EXPECT_EQ(hash_put(h, "k", nullptr, &tmp), EEXIST);  // but its key is taken
    EXPECT_EQ(hash_delete(h, other, nullptr), EBUSY);    // deleted once only
    EXPECT_EQ(freed.load(), 0);                       // nothing freed under the holder
    // The refused delete did not use up this reference. Releasing it lets the waiting deleter
    // finish, after which the key can be put again.
    hash_release(h, other);
    deleter.join();
    EXPECT_EQ(freed.load(), 1);
    ASSERT_EQ(hash_put(h, "k", nullptr, &tmp), 0);
    hash_release(h, tmp);
    hash_destroy(h, nullptr);
}

namespace {
// A walk callback asks for removal by setting the flag. hash_operate takes no free function, so
// the callback must free the data itself.
int delete_all(hash_entry *e) {
    e->flags |= HASH_ENTRY_DELETED;
    free(e->data);
    e->data = nullptr;
    return 0;
}
// The non-zero result is not passed on: hash_operate still returns 0.
int stop_at_first(hash_entry *) { return 1; }
std::atomic<int> visits{0};
int count_visit(hash_entry *) {
    visits++;
    return 0;
}
int try_delete(hash_entry *e) {
    e->flags |= HASH_ENTRY_DELETED;
    return 0;
}
}  // namespace

TEST(Hash, OperateDeletesUnreferencedEntries) {
    hash *h = hash_create(8, HASH_KEY_INT);
    for (uintptr_t k = 0; k < 40; ++k) {
        hash_entry *e;
        ASSERT_EQ(hash_put(h, ikey(k), malloc(8), &e), 0);
        // The put's reference has to go, or the deleting walk would answer EBUSY.
        hash_release(h, e);
    }
    visits = 0;
    EXPECT_EQ(hash_operate(h, count_visit), 0);
    EXPECT_EQ(visits.load(), 40);
    EXPECT_EQ(hash_operate(h, stop_at_first), 0);
    EXPECT_EQ(hash_operate(h, delete_all), 0);
    for (uint32_t r = 0; r < h->rows; ++r) {
        EXPECT_EQ(h->table[r].counter, 0);
        EXPECT_EQ(h->table[r].first, nullptr);
    }
    hash_destroy(h, nullptr);
}

TEST(Hash, OperateRefusesToDeleteHeldEntry) {
    hash *h = hash_create(4, HASH_KEY_INT);
    hash_entry *held, *e;
    ASSERT_EQ(hash_put(h, ikey(1), nullptr, &held), 0);
    ASSERT_EQ(hash_put(h, ikey(2), nullptr, &e), 0);
    hash_release(h, e);
    // Key 1 is still referenced, which makes the whole walk report EBUSY. Whether key 2 went
    // already is left open here; both must be gone after the second walk.
    EXPECT_EQ(hash_operate(h, try_delete), EBUSY);
    // The refused entry stays visible so that a later walk can retry.
    hash_entry *got;
    ASSERT_EQ(hash_get(h, ikey(1), &got), 0);
    hash_release(h, got);
    hash_release(h, held);
    EXPECT_EQ(hash_operate(h, try_delete), 0);
    EXPECT_EQ(hash_get(h, ikey(1), &got), 1);
    EXPECT_EQ(hash_get(h, ikey(2), &got), 1);
    hash_destroy(h, nullptr);
}

TEST(Hash, DestroyFreesDataAndWaitsForHolders) {
    hash *h = hash_create(3, HASH_KEY_STRING);
    freed = 0;
    hash_entry *e;
    for (const char *k : {"a", "b", "c", "d", "e"}) {
        ASSERT_EQ(hash_put(h, k, heap_text(k), &e), 0);
        hash_release(h, e);
    }
    hash_entry *held1, *held2;
    // "e" lives in the last row (101 mod 3): the rows before it go first.
    ASSERT_EQ(hash_get(h, "e", &held1), 0);
    ASSERT_EQ(hash_get(h, "e", &held2), 0);
    std::atomic<bool> done{false};
    std::thread destroyer([&] {
        EXPECT_EQ(hash_destroy(h, count_free), 0);
        done = true;
    });
    // Rows 0 and 1 hold "c", "a" and "d", which gives the 3. "b" shares row 2 with "e" (98 and 101
    // mod 3), so the test does not count on it being freed yet.
    ASSERT_TRUE(eventually([&] { return freed.load() >= 3; }));
    EXPECT_FALSE(done.load());  // two holders of "e": must wait
    hash_release(h, held1);
    // held2 is never released, and must not be used once the table is gone.
    destroyer.join();  // one holder left is what destruction tolerates
    EXPECT_EQ(freed.load(), 5);
}

TEST(Hash, InvalidTableGivesInvalidArgument) {
    hash fake;
    memset(&fake, 0, sizeof(fake));
    // The rest of the table is zero, but the mutex is made real so that locking it is well
    // defined.
    pthread_mutex_init(&fake.lock, nullptr);
    hash_entry *e;
    EXPECT_EQ(hash_put(&fake, ikey(1), nullptr, &e), EINVAL);
    EXPECT_EQ(hash_get(&fake, ikey(1), &e), EINVAL);
    EXPECT_EQ(hash_operate(&fake, count_visit), EINVAL);
    EXPECT_EQ(hash_destroy(&fake, nullptr), EINVAL);
    pthread_mutex_destroy(&fake.lock);
}

TEST(HashDeathTest, AssertionsNameTheBrokenCondition) {
    // Each death statement runs in a child process, so the parent's table stays usable for the
    // next one.
    EXPECT_DEATH(hash_create(0, HASH_KEY_INT), "rows > 0");
    EXPECT_DEATH(hash_string(nullptr), "str != NULL");
    EXPECT_DEATH(hash_operate(nullptr, count_visit), "hash != NULL");
    hash *h = hash_create(2, HASH_KEY_INT);
    EXPECT_DEATH(hash_operate(h, nullptr), "f != NULL");
    EXPECT_DEATH(hash_get(h, ikey(1), nullptr), "he_res != NULL");
    EXPECT_DEATH(hash_release(h, nullptr), "he != NULL");
    hash_entry *e;
    ASSERT_EQ(hash_put(h, ikey(1), nullptr, &e), 0);
    hash_release(h, e);
    // The entry outlives its last reference, so one release too many meets a count of 0 and trips
    // the assertion.
    EXPECT_DEATH(hash_release(h, e), "he->ref_count > 0");
    hash_destroy(h, nullptr);
}
