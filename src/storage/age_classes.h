// The age histogram of stored documents: blocks per age class, filled by
// expiry and kept up to date by swap-out, the eraser and cleanup, so that
// cleanup can find the oldest documents.
#pragma once

#include <cstdint>
#include <ctime>

namespace quib::storage {

inline constexpr int kAgeClasses = 9;

// Label of class k ("<30min" .. "<month").
const char *age_class_label(int k);
// Class of a document stored at `stored` at time `now`; -1 when it is older
// than the oldest class.  Age 0 (just stored) is class 0.
int age_class_of(time_t stored, time_t now);
void age_classes_clear();
// Adds (or with a negative count removes) blocks of a document.
void age_classes_add(time_t stored, int64_t blocks, time_t now);
// Blocks class k holds; never below 0.
int64_t age_class_blocks(int k);

}  // namespace quib::storage

extern "C" {
// 1 when a document stored at `stored` is in the oldest class that holds
// blocks, or older.
int is_oldest_class(time_t stored);
}
