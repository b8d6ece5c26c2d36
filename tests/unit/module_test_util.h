// Modules registered in the test program itself through the real registry:
// a record of a module type built here, with the test's own functions as
// its entries, is walked by the hook chains like any loaded plug-in.
#pragma once

#include <cstring>

#include "modules/registry.h"
#include "quib/module.h"

namespace quib_test {

// Owns what is registered while it lives: every module, registered here or
// loaded, is forgotten when it goes, so the next test starts with none.
class TestModules {
public:
    TestModules() = default;
    ~TestModules() { quib::modules::forget_loaded_modules(); }
    TestModules(const TestModules &) = delete;
    TestModules &operator=(const TestModules &) = delete;

    // A zeroed record of type T (log_module, err_module, ...) named `name`,
    // filled by `fill` and appended to the list of `type`, as the loader
    // appends a library it opened.
    template <typename T, typename Fill> T *add(int type, const char *name, Fill &&fill) {
        auto *m = static_cast<T *>(xmalloc(sizeof(T), "test module"));
        std::memset(m, 0, sizeof(T));
        std::strncpy(m->common.name, name, MODULE_NAME_SIZE - 1);
        m->common.type = type;
        fill(*m);
        insert_module(&m->common, quib::modules::module_list_head(type));
        return m;
    }
};

}  // namespace quib_test
