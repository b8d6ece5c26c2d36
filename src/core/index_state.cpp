#include "core/index_state.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "modules/registry.h"
#include "quib/config.h"
#include "quib/log.h"
#include "util/cycle_state.h"

namespace quib {
namespace {

// What the last opening of the storage index found; read by the console.
std::atomic<int> index_state{STORAGE_INDEX_NO_MODULE};

const char *describe(int state) {
    switch (state) {
    case STORAGE_INDEX_OPEN: return "open";
    case STORAGE_INDEX_NO_MODULE: return "no storage index module loaded";
    case STORAGE_INDEX_NO_SECTION: return "the storage index module has no section";
    case STORAGE_INDEX_FAILED: return "the storage index module could not open its database";
    default: return "closed after a failed storage check";
    }
}

// Why the index did not open, from what was loaded and configured.
int reason_closed(std::string &module) {
    module_common *first = modules::module_list(MODULE_DB_API);
    if (!first) return STORAGE_INDEX_NO_MODULE;
    for (module_common *m = first; m; m = m->next) {
        if (modules::module_had_section(m)) {
            module = m->name;
            return STORAGE_INDEX_FAILED;
        }
    }
    module = first->name;
    return STORAGE_INDEX_NO_SECTION;
}

}  // namespace

void note_storage_index(bool opened) {
    std::string module;
    const int state = opened ? STORAGE_INDEX_OPEN : reason_closed(module);
    index_state.store(state);
    if (state == STORAGE_INDEX_OPEN || !storages) return;
    // Said where an operator starting the server looks: every storage
    // stays empty until the piece named here is there.
    std::string why;
    switch (state) {
    case STORAGE_INDEX_NO_MODULE:
        why = "no storage index module is loaded (the berkeley_db plug-in, qbdbberk.so, in the modules "
              "directory)";
        break;
    case STORAGE_INDEX_NO_SECTION:
        why = "the storage index module " + module + " has no `module " + module +
              "' section (with its dbhome and dbname)";
        break;
    default:
        why = "the storage index module " + module + " could not open its database (see the log)";
        break;
    }
    std::printf("WARNING: the storages keep nothing: %s.\n", why.c_str());
    std::fflush(stdout);
    my_xlog(LOG_SEVERE, "main(): The storages keep nothing: %s.\n", why.c_str());
}

}  // namespace quib

extern "C" int storage_index_state(const char **text) {
    int state = quib::index_state.load();
    if (state == STORAGE_INDEX_OPEN && !quib::cycle.storage_index_open.load()) state = STORAGE_INDEX_CLOSED;
    if (text) *text = quib::describe(state);
    return state;
}
