// Header lists, string lists, shared lists and the locked FIFO.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quib/util.h"
#include "util/raii.h"

using quib::AvList;

// Pairs are appended, so walking `next` gives the order of insertion. A null list address is
// refused with 1, where a stored pair returns 0.
TEST(AvList, PairsKeepOrderAndHoldCopies) {
    av *raw = nullptr;
    std::string name = "Host:";
    ASSERT_EQ(put_av_pair(&raw, name.c_str(), "example.org"), 0);
    ASSERT_EQ(put_av_pair(&raw, "Accept:", "*/*"), 0);
    ASSERT_EQ(put_av_pair(&raw, "Via:", "1.0 a"), 0);
    // From here the wrapper owns the list; nothing below frees it by hand.
    AvList list(raw);
    name[0] = 'X';  // the list holds its own copy
    std::vector<std::string> order;
    for (av *p = list.get(); p; p = p->next) order.push_back(std::string(p->attr) + p->val);
    EXPECT_EQ(order, (std::vector<std::string>{"Host:example.org", "Accept:*/*", "Via:1.0 a"}));
    EXPECT_EQ(put_av_pair(nullptr, "A:", "b"), 1);
}

// Only the length of the name asked for is compared, ignoring case. "Host" therefore stops at
// "Hostname:", the first pair in the list, while "HOST:" differs from it at the colon and goes on
// to "Host:". A caller that needs an exact name has to pass the colon.
TEST(AvList, LookupIsCaseInsensitivePrefixMatch) {
    av *raw = nullptr;
    put_av_pair(&raw, nullptr, "no name");  // skipped by lookups
    put_av_pair(&raw, "Hostname:", "first");
    put_av_pair(&raw, "Content-Type:", "text/html");
    put_av_pair(&raw, "Host:", "second");
    AvList list(raw);
    struct { const char *attr; const char *want; } cases[] = {
        {"Content-Type", "text/html"},
        {"content-type:", "text/html"},
        {"Host", "first"},  // an earlier name that merely begins with it wins
        {"HOST:", "second"},
        {"Content-Length", nullptr},
        {nullptr, nullptr},
    };
    for (auto c : cases) {
        const char *got = attr_value(list.get(), c.attr);
        // A null `want` stands for no match. The null name is replaced before streaming, because a
        // null char pointer may not be written to a stream.
        if (!c.want) EXPECT_EQ(got, nullptr) << (c.attr ? c.attr : "(null)");
        else EXPECT_STREQ(got, c.want) << c.attr;
    }
    av *pair = lookup_av_by_attr(list.get(), "host:");
    ASSERT_NE(pair, nullptr);
    EXPECT_STREQ(pair->attr, "Host:");
    EXPECT_EQ(attr_value(nullptr, "Host"), nullptr);
}

TEST(StringList, PrependsCopies) {
    string_list *l = nullptr;
    string_list *a = add_to_string_list(&l, "a");
    string_list *b = add_to_string_list(&l, "b");
    ASSERT_NE(a, nullptr);
    // The returned node is the new head, so a list built this way reads back in reverse order of
    // adding.
    ASSERT_EQ(l, b);
    EXPECT_STREQ(l->string, "b");
    EXPECT_STREQ(l->next->string, "a");
    EXPECT_EQ(l->next->next, nullptr);
    free_string_list(l);
    EXPECT_EQ(add_to_string_list(nullptr, "x"), nullptr);
}

TEST(SharedStringList, LastHolderFreesFromAnyThread) {
    string_list *l = nullptr;
    add_to_string_list(&l, "auth");
    shared_string_list *shared = alloc_shared_string_list(l);
    ASSERT_NE(shared, nullptr);
    // The allocation itself counts as the first holder.
    EXPECT_EQ(shared->refs, 1);
    std::vector<std::thread> holders;
    for (int i = 0; i < 8; ++i) {
        // Each thread's reference is taken here, before the thread starts, and dropped as its last
        // act. The pairs in its loop cancel out, so the count goes from 1 to at most 17 and back
        // to 1.
        ASSERT_EQ(ref_shared_string_list(shared), shared);
        holders.emplace_back([shared] {
            for (int k = 0; k < 1000; ++k) unref_shared_string_list(ref_shared_string_list(shared));
            unref_shared_string_list(shared);
        });
    }
    for (auto &t : holders) t.join();
    EXPECT_EQ(shared->refs, 1);
    EXPECT_STREQ(shared->list->string, "auth");
    unref_shared_string_list(shared);  // freed here; the leak checker watches
    EXPECT_EQ(ref_shared_string_list(nullptr), nullptr);
    unref_shared_string_list(nullptr);
}

TEST(List, FifoOrderAndEmptyQueue) {
    list l;
    ASSERT_EQ(list_init(&l), 0);
    EXPECT_EQ(list_dequeue(&l), nullptr);
    EXPECT_EQ(l.count, 0);
    // Only the addresses of these ints are queued; their values are never read.
    int items[5];
    for (int &i : items) ASSERT_EQ(list_add(&l, &i), 0);
    EXPECT_EQ(l.count, 5);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list_dequeue(&l), &items[i]);
    ASSERT_EQ(list_add(&l, &items[0]), 0);  // tail still right after partial drain
    EXPECT_EQ(list_dequeue(&l), &items[3]);
    EXPECT_EQ(list_dequeue(&l), &items[4]);
    EXPECT_EQ(list_dequeue(&l), &items[0]);
    EXPECT_EQ(list_dequeue(&l), nullptr);
    EXPECT_EQ(l.count, 0);
    // An empty queue has its tail pointer back on the head link, so the next add fills `first`
    // again.
    EXPECT_EQ(l.last, &l.first);
    list_add(&l, &items[1]);
    list_destroy(&l);  // remaining node freed, item untouched
}

TEST(List, ConcurrentProducersLoseNothing) {
    list l;
    ASSERT_EQ(list_init(&l), 0);
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&l, t] {
            // The + 1 keeps the first item from being a null pointer, which would read as an empty
            // queue. Thread 1 with i = 0 queues 2001; the consumer gets v = 2000, hence producer
            // 2000 / 2000 = 1 and sequence number 1.
            for (int i = 0; i < kEach; ++i)
                list_add(&l, reinterpret_cast<void *>(static_cast<uintptr_t>(t * kEach + i + 1)));
        });
    int taken = 0;
    std::vector<int> last_seen(kThreads, 0);
    while (taken < kThreads * kEach) {
        void *p = list_dequeue(&l);
        // Null only means that the producers are behind, so the consumer tries again until it has
        // counted 8000 items.
        if (!p) { std::this_thread::yield(); continue; }
        const int v = static_cast<int>(reinterpret_cast<uintptr_t>(p)) - 1;
        EXPECT_GT(v % kEach + 1, last_seen[v / kEach]);  // per-producer order kept
        last_seen[v / kEach] = v % kEach + 1;
        ++taken;
    }
    // The last item can be taken before its producer has returned from list_add, so the threads
    // are joined before the list is destroyed.
    for (auto &t : producers) t.join();
    EXPECT_EQ(l.count, 0);
    list_destroy(&l);
}
