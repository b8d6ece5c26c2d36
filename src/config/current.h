// The configuration in force, published with one pointer swap.
//
// A request pins the value in force when it starts (ConfigPin) and every
// cfg() on its thread returns that value until the pin goes, whatever is
// published meanwhile.  Taking a pin costs no lock and no shared reference
// count: each thread keeps its own reference to the newest value it has
// seen and renews it only when the publication counter moved.
#pragma once

#include <cstdint>
#include <memory>

#include "config/configuration.h"

namespace quib {

// Makes `next` the configuration in force.  Values still pinned by requests
// or held by threads stay alive until they let go.
void publish_configuration(std::shared_ptr<const Configuration> next);

// The configuration this thread works with: the pinned one, else the one in
// force (as of this thread's last look).  Before the first publication: the
// value the reader is building (building()).
const Configuration &cfg();

// Moves at every publication: what a thread derived from one configuration
// (and from the names set with it) is good while this stays.
uint64_t configuration_generation();

// While alive, cfg() on this thread returns the value in force when the
// pin was made (or the one given).  Pins nest; an inner pin of a thread
// already pinned keeps the outer value.
class ConfigPin {
public:
    ConfigPin();
    explicit ConfigPin(const Configuration &held);
    ~ConfigPin();
    ConfigPin(const ConfigPin &) = delete;
    ConfigPin &operator=(const ConfigPin &) = delete;

private:
    const Configuration *saved_;
};

}  // namespace quib
