// The nine age classes of stored documents.
#include "storage/age_classes.h"

#include <atomic>

#include "util/clock.h"

namespace quib::storage {

namespace {

// Bounds are in seconds. age_class_of takes lower as exclusive and upper as inclusive: age 1800 is
// class 0, age 1801 is class 1.
struct AgeClass {
    const char *label;
    time_t lower, upper;
};

constexpr AgeClass kClasses[kAgeClasses] = {
    {"<30min", 0, 1800},         {"<1hour", 1800, 3600},     {"<3hour", 3600, 10800},
    {"<6hour", 10800, 21600},    {"<1day", 21600, 86400},    {"<3day", 86400, 259200},
    {"<1week", 259200, 604800},  {"<2week", 604800, 1209600}, {"<month", 1209600, 2419200},
};

// Signed: an uneven add and remove shows as a negative count, which holds
// nothing, instead of wrapping to a huge one.
std::atomic<int64_t> blocks[kAgeClasses];

}  // namespace

const char *age_class_label(int k) { return k >= 0 && k < kAgeClasses ? kClasses[k].label : ""; }

int age_class_of(time_t stored, time_t now) {
    const time_t age = now - stored;
    // This also takes a negative age, when stored lies ahead of now.
    if (age <= kClasses[0].upper) return 0;
    for (int k = 1; k < kAgeClasses; ++k)
        if (age > kClasses[k].lower && age <= kClasses[k].upper) return k;
    // Reached above 2419200 seconds (28 days); age_classes_add then counts nothing.
    return -1;
}

void age_classes_clear() {
    for (auto &b : blocks) b.store(0);
}

void age_classes_add(time_t stored, int64_t count, time_t now) {
    // The class is the one at now, so blocks added young and removed later can come off an older
    // class.
    const int k = age_class_of(stored, now);
    if (k >= 0) blocks[k].fetch_add(count);
}

int64_t age_class_blocks(int k) {
    if (k < 0 || k >= kAgeClasses) return 0;
    const int64_t b = blocks[k].load();
    return b > 0 ? b : 0;
}

}  // namespace quib::storage

extern "C" int is_oldest_class(time_t stored) {
    using namespace quib::storage;
    const time_t age = quib::clock_now() - stored;
    // Goes from the oldest class down, testing the age before the blocks. With blocks only in
    // classes 5 and below, age 100000 passes the empty classes 8 to 6 and gives 1 at class 5
    // (lower bound 86400); had class 7 held blocks, the answer would be 0 there.
    for (int k = kAgeClasses - 1; k >= 1; --k) {
        if (kClasses[k].lower <= age) return 1;
        if (age_class_blocks(k) > 0) return 0;
    }
    return 1;
}
