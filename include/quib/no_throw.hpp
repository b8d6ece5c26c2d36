// Entry points of C++ plug-ins are called by C code, which cannot unwind an
// exception: their bodies run through these, which log a failure as
// "<where>(): out of memory" instead (header-only: nothing here is a symbol
// of the library).
#pragma once

#include "quib/log.h"

namespace quibmod {

template <typename F> void no_throw(const char *where, F &&body) {
    try {
        body();
    } catch (...) {
        my_xlog(LOG_SEVERE, "%s(): out of memory\n", where);
    }
}

// The same for an entry that answers: `failed` when the body threw.
template <typename R, typename F> R no_throw(const char *where, R failed, F &&body) {
    try {
        return body();
    } catch (...) {
        my_xlog(LOG_SEVERE, "%s(): out of memory\n", where);
        return failed;
    }
}

// The same for the entry `entry` of the plug-in `module` ("module/entry").
template <typename F> void no_throw_in(const char *module, const char *entry, F &&body) {
    try {
        body();
    } catch (...) {
        my_xlog(LOG_SEVERE, "%s/%s(): out of memory\n", module, entry);
    }
}

}  // namespace quibmod
