// Calls into a module entry point so that nothing thrown inside it (a
// plug-in written in C++) unwinds through the core: it is logged and the
// call counts as failed.
#pragma once

#include "quib/log.h"
#include "quib/module.h"

namespace quib::modules {

template <typename R, typename F>
R guarded_call(const char *entry, const module_common *m, R on_error, F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        my_xlog(LOG_SEVERE, "%s(): module '%s' failed with an exception.\n", entry,
                m ? m->name : "");
        return on_error;
    }
}

template <typename F> void guarded_void_call(const char *entry, const module_common *m,
                                             F &&f) noexcept {
    try {
        f();
    } catch (...) {
        my_xlog(LOG_SEVERE, "%s(): module '%s' failed with an exception.\n", entry,
                m ? m->name : "");
    }
}

}  // namespace quib::modules
