// The record of refused reconfigurations, for whoever asked for one.
#include "core/config_refusals.h"

#include <cstring>
#include <string>

#include "quib/core.h"
#include "util/raii.h"

namespace quib {

namespace {

Mutex refusal_lock{LockRank::config_refusals};
unsigned long refusals = 0;   // under refusal_lock
std::string last_complaint;   // under refusal_lock

}  // namespace

void note_config_refusal(const std::string &complaint) {
    quib::MutexGuard g(refusal_lock);
    ++refusals;
    last_complaint = complaint;
}

}  // namespace quib

extern "C" unsigned long config_refusals(char *buf, size_t size) {
    quib::MutexGuard g(quib::refusal_lock);
    if (buf && size > 0) {
        const size_t n = std::min(size - 1, quib::last_complaint.size());
        std::memcpy(buf, quib::last_complaint.data(), n);
        buf[n] = '\0';
    }
    return quib::refusals;
}
