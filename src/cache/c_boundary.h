// Entry points with C linkage must not let an exception out: the failure
// is logged and the call fails with its usual failure value.
#pragma once

#include <exception>
#include <utility>

#include "quib/log.h"

namespace quib {

template <typename Result, typename Body>
Result guarded_entry(const char *name, Result on_failure, Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception &e) {
        my_xlog(LOG_SEVERE, "%s(): %s\n", name, e.what());
    } catch (...) {
        my_xlog(LOG_SEVERE, "%s(): Unexpected failure.\n", name);
    }
    return on_failure;
}

}  // namespace quib
