// The record of refused reconfigurations, for whoever asked for one.
#include "core/config_refusals.h"

#include <cstring>
#include <mutex>
#include <string>

#include "quib/core.h"

namespace quib {

namespace {

std::mutex refusal_lock;
unsigned long refusals = 0;   // under refusal_lock
std::string last_complaint;   // under refusal_lock

}  // namespace

void note_config_refusal(const std::string &complaint) {
    std::lock_guard<std::mutex> g(refusal_lock);
    ++refusals;
    last_complaint = complaint;
}

}  // namespace quib

extern "C" unsigned long config_refusals(char *buf, size_t size) {
    std::lock_guard<std::mutex> g(quib::refusal_lock);
    if (buf && size > 0) {
        const size_t n = std::min(size - 1, quib::last_complaint.size());
        std::memcpy(buf, quib::last_complaint.data(), n);
        buf[n] = '\0';
    }
    return quib::refusals;
}
