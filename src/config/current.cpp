#include "config/current.h"
#include "util/raii.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace quib {

namespace {

// The value in force; the counter moves at every publication so a thread
// can tell with one load whether its own reference is still the newest.
struct InForce {
    using Held = std::shared_ptr<const Configuration>;
    Mutex lock{LockRank::config_in_force};
    // Never destroyed (a union member is not): service threads go on
    // reading the value while exit() runs the static destructors.
    union {
        Held value;  // under lock
    };
    std::atomic<uint64_t> publications{0};

    constexpr InForce() : value() {}
    ~InForce() {}
};
constinit InForce in_force;

struct ThreadView {
    std::shared_ptr<const Configuration> held;
    // The one held before the last renewal: a reference an unpinned caller
    // took just before stays good across one publication.
    std::shared_ptr<const Configuration> previous;
    uint64_t seen = 0;
    const Configuration *pinned = nullptr;
};

thread_local ThreadView view;


const Configuration &newest() {
    const uint64_t now = in_force.publications.load(std::memory_order_acquire);
    if (now != view.seen) {
        std::shared_ptr<const Configuration> next;
        {
            quib::MutexGuard g(in_force.lock);
            next = in_force.value;
        }
        view.previous = std::exchange(view.held, std::move(next));
        view.seen = now;
    }
    return view.held ? *view.held : building();
}

}  // namespace

void publish_configuration(std::shared_ptr<const Configuration> next) {
    std::shared_ptr<const Configuration> old;
    {
        quib::MutexGuard g(in_force.lock);
        old = std::exchange(in_force.value, std::move(next));
        in_force.publications.fetch_add(1, std::memory_order_acq_rel);
    }
    // `old` goes here, outside the lock, unless someone still holds it.
}

uint64_t configuration_generation() { return in_force.publications.load(std::memory_order_acquire); }

const Configuration &cfg() { return view.pinned ? *view.pinned : newest(); }

ConfigPin::ConfigPin() : saved_(view.pinned) {
    if (!saved_) view.pinned = &newest();
}

ConfigPin::ConfigPin(const Configuration &held) : saved_(view.pinned) {
    if (!saved_) view.pinned = &held;
}

ConfigPin::~ConfigPin() { view.pinned = saved_; }

}  // namespace quib
