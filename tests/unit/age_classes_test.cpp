// The age classes of stored documents and the oldest-class test that
// cleanup deletes by.
#include <gtest/gtest.h>

#include "util/clock.h"
#include "storage/age_classes.h"

using namespace quib::storage;

namespace {

constexpr time_t kNow = 1800000000;

class AgeClasses : public testing::Test {
protected:
    void SetUp() override {
        std::atomic_ref<time_t>(global_sec_timer).store(kNow);
        age_classes_clear();
    }
    void TearDown() override { age_classes_clear(); }
};

}  // namespace

TEST_F(AgeClasses, ClassOfAnAge) {
    struct Case { time_t age; int k; };
    const Case cases[] = {{0, 0},       {-5, 0},      {1800, 0},   {1801, 1},    {3600, 1},
                          {7200, 2},    {10800, 2},   {86400, 4},  {86401, 5},   {2419200, 8},
                          {2419201, -1}};
    for (const Case &c : cases) EXPECT_EQ(age_class_of(kNow - c.age, kNow), c.k) << c.age;
    EXPECT_STREQ(age_class_label(2), "<3hour");
}

TEST_F(AgeClasses, OldestClassMovesYoungerAsClassesEmpty) {
    // Before any blocks are counted every document is of the oldest class.
    EXPECT_EQ(is_oldest_class(kNow), 1);
    age_classes_add(kNow - 7200, 10, kNow);     // class 2
    age_classes_add(kNow - 100000, 4, kNow);    // class 5
    EXPECT_EQ(is_oldest_class(kNow - 86400), 1);
    EXPECT_EQ(is_oldest_class(kNow - 86399), 0);
    EXPECT_EQ(is_oldest_class(kNow - 7200), 0);
    age_classes_add(kNow - 100000, -4, kNow);
    EXPECT_EQ(is_oldest_class(kNow - 3600), 1);
    EXPECT_EQ(is_oldest_class(kNow - 3599), 0);
}

TEST_F(AgeClasses, UnevenRemovalNeverShowsAsHeldBlocks) {
    // A swap-out counts its blocks in class 0; removing more than was
    // counted leaves a class that holds nothing, not a huge count.
    age_classes_add(kNow, 3, kNow);
    EXPECT_EQ(age_class_blocks(0), 3);
    age_classes_add(kNow - 7200, -5, kNow);
    EXPECT_EQ(age_class_blocks(2), 0);
    EXPECT_EQ(is_oldest_class(kNow - 100), 1) << "an emptied class does not hold the threshold";
}
