// The configuration value: what a reading hands over, and how a published
// value stays with the requests that pinned it while a newer one is put in
// force.
#include "config/configuration.h"
#include "config/current.h"
#include "config_test_util.h"

#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

using cfgtest::ConfigTest;

namespace {

std::shared_ptr<const quib::Configuration> publish_reading() {
    std::shared_ptr<const quib::Configuration> value(quib::take_reading());
    quib::publish_configuration(value);
    return value;
}

class Publication : public ConfigTest {
protected:
    // Later tests in this process see the value under construction again.
    void TearDown() override {
        quib::publish_configuration(nullptr);
        ConfigTest::TearDown();
    }
};

TEST_F(Publication, TakingTheReadingLeavesTheReaderEmpty) {
    ASSERT_EQ(read("http_port 1111\nacl a src_ip 10/8\nacl_deny a\ngroup g {\nnetworks 10/8;\n}\n"), 0) << err_;
    sort_networks();
    std::unique_ptr<quib::Configuration> value(quib::take_reading());
    EXPECT_EQ(value->http_port, 1111);
    ASSERT_NE(value->named_acls, nullptr);
    EXPECT_STREQ(value->named_acls->name, "a");
    EXPECT_NE(value->acl_deny, nullptr);
    ASSERT_NE(value->groups, nullptr);
    EXPECT_EQ(value->sorted_networks_cnt, 1);
    // The next reading starts from nothing and frees nothing the value owns.
    EXPECT_EQ(quib::building().named_acls, nullptr);
    EXPECT_EQ(quib::building().acl_deny, nullptr);
    EXPECT_EQ(quib::building().groups, nullptr);
    EXPECT_EQ(quib::building().sorted_networks_ptr, nullptr);
    reset_config();
    EXPECT_STREQ(value->named_acls->name, "a");
}

// The plug-ins' globals follow the published value; the next reading starts
// from the value's own defaults, memory marks carried over.
TEST_F(Publication, PublishingFillsThePluginGlobalsAndTheNextReadingStartsFresh) {
    ASSERT_EQ(read("http_port 1111\nuserid nobody\nlo_mark 1m\ninsert_via no\n"), 0) << err_;
    quib::publish_reading(quib::take_reading());
    EXPECT_EQ(http_port, 1111);
    EXPECT_STREQ(quib_user, "nobody");
    EXPECT_EQ(lo_mark_val, 1048576);
    EXPECT_EQ(quib::cfg().insert_via, 0);
    const quib::Configuration defaults;
    EXPECT_EQ(quib::building().http_port, defaults.http_port);
    EXPECT_EQ(quib::building().insert_via, defaults.insert_via);
    EXPECT_EQ(quib::building().quib_user, nullptr);
    EXPECT_EQ(quib::building().lo_mark_val, 1048576) << "memory marks survive into the next reading";
}

TEST_F(Publication, APinnedRequestKeepsItsValueUntilItEnds) {
    ASSERT_EQ(read("http_port 1111\ninsert_via no\n"), 0) << err_;
    std::weak_ptr<const quib::Configuration> first = publish_reading();

    bool pinned = false, released = false;
    std::mutex m;
    std::condition_variable cv;
    int seen_while_pinned = 0, seen_after = 0, via_while_pinned = -1;
    std::thread request([&] {
        {
            quib::ConfigPin pin;
            {
                std::unique_lock<std::mutex> g(m);
                pinned = true;
                cv.notify_all();
                cv.wait(g, [&] { return released; });
            }
            seen_while_pinned = quib::cfg().http_port;
            via_while_pinned = quib::cfg().insert_via;
        }
        seen_after = quib::cfg().http_port;
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return pinned; });
    }
    reset_config();
    ASSERT_EQ(read("http_port 2222\n"), 0) << err_;
    publish_reading();
    EXPECT_EQ(quib::cfg().http_port, 2222) << "a thread without a pin sees the newest value";
    EXPECT_FALSE(first.expired()) << "the pinned value lives on";
    {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
    request.join();
    EXPECT_EQ(seen_while_pinned, 1111);
    EXPECT_EQ(via_while_pinned, 0);
    EXPECT_EQ(seen_after, 2222);
    EXPECT_TRUE(first.expired()) << "freed once its last holder let go";
}

}  // namespace
