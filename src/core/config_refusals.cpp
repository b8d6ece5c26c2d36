// The record of refused reconfigurations, for whoever asked for one.
#include "core/config_refusals.h"

#include <cstring>
#include <string>

#include "quib/core.h"
#include "util/raii.h"

namespace quib {

namespace {

// Written by the main thread, read by the console's threads.
struct Refusals {
    Mutex lock{LockRank::config_refusals};
    unsigned long count = 0;     // under lock
    std::string last_complaint;  // under lock
};

Refusals &refusals() {
    static Refusals r;
    return r;
}

}  // namespace

void note_config_refusal(const std::string &complaint) {
    Refusals &r = refusals();
    quib::MutexGuard g(r.lock);
    ++r.count;
    r.last_complaint = complaint;
}

}  // namespace quib

extern "C" unsigned long config_refusals(char *buf, size_t size) {
    quib::Refusals &r = quib::refusals();
    quib::MutexGuard g(r.lock);
    if (buf && size > 0) {
        const size_t n = std::min(size - 1, r.last_complaint.size());
        std::memcpy(buf, r.last_complaint.data(), n);
        buf[n] = '\0';
    }
    return r.count;
}
