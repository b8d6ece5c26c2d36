// The module lists and the lookups by name.
#include "modules/registry.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "config/module_sections.h"
#include "modules/guarded_call.h"

extern "C" {
module_common *global_mod_chain = nullptr;
}

// Plug-ins written in C see these records through quib/module.h: plain
// layout, and every type's record begins with the common part.
#define QUIB_MODULE_LAYOUT(T)                                                   \
    static_assert(std::is_standard_layout_v<T>, #T " must be standard-layout"); \
    static_assert(offsetof(T, common) == 0, #T " must begin with module_common")
QUIB_MODULE_LAYOUT(log_module);
QUIB_MODULE_LAYOUT(err_module);
QUIB_MODULE_LAYOUT(auth_module);
QUIB_MODULE_LAYOUT(output_module);
QUIB_MODULE_LAYOUT(redir_module);
QUIB_MODULE_LAYOUT(listener_module);
QUIB_MODULE_LAYOUT(header_module);
QUIB_MODULE_LAYOUT(pre_body_module);
QUIB_MODULE_LAYOUT(db_api_module);
#undef QUIB_MODULE_LAYOUT
static_assert(std::is_standard_layout_v<module_common>);
static_assert(std::is_standard_layout_v<output_object>);
static_assert(std::is_standard_layout_v<charset>);
static_assert(std::is_standard_layout_v<port_entry>);

namespace quib::modules {
namespace {

// The loaded modules by type (the ABI's global_mod_chain links them all),
// and the modules the reading under way gave a section.  Loaded and
// forgotten by the main thread; read by every request.
struct Registry {
    module_common *type_lists[MODULE_TYPES + 1] = {};
    module_common *language_module = nullptr;
    // Touched by the reader alone, under config_lock held for writing.
    std::vector<const module_common *> sectioned;
};
constinit Registry registry;

// The order in which find_module searches the types.
constexpr int kSearchOrder[] = {MODULE_LOG,    MODULE_ERR,      MODULE_AUTH,
                                MODULE_REDIR,  MODULE_OUTPUT,   MODULE_LISTENER,
                                MODULE_HEADERS, MODULE_PRE_BODY, MODULE_DB_API};

// The comparison ignores case, and among equal names the module loaded first wins. A null name
// finds nothing.
module_common *find_in(module_common *list, const char *name) {
    if (!name) return nullptr;
    for (module_common *m = list; m; m = m->next)
        if (strcasecmp(m->name, name) == 0) return m;
    return nullptr;
}

}  // namespace

module_common *module_list(int type) {
    if (type < 1 || type > MODULE_TYPES) return nullptr;
    return registry.type_lists[type];
}

module_common **module_list_head(int type) {
    if (type < 1 || type > MODULE_TYPES) return nullptr;
    return &registry.type_lists[type];
}

void forget_loaded_modules() {
    for (module_common *m = global_mod_chain; m;) {
        module_common *next = m->next_global;
        xfree(m);
        m = next;
    }
    for (module_common *&head : registry.type_lists) head = nullptr;
    global_mod_chain = nullptr;
    registry.language_module = nullptr;
}

module_common *language_module() { return registry.language_module; }
void set_language_module(module_common *m) { registry.language_module = m; }

}  // namespace quib::modules

using namespace quib::modules;

extern "C" void insert_module(module_common *m, module_common **list) {
    if (!m || !list) return;
    std::printf("Insert module '%s'\n", m->name);
    std::fflush(stdout);
    // Runs before m is linked, so a lookup made from inside mod_load does not find m yet. The
    // result is not used: m is linked whatever mod_load returns.
    if (m->mod_load) guarded_call("mod_load", m, 0, [&] { return m->mod_load(); });
    // m must not be on a list already: clearing its link would cut off the modules behind it.
    m->next = nullptr;
    module_common **tail = list;
    while (*tail) tail = &(*tail)->next;
    *tail = m;
    m->next_global = nullptr;
    tail = &global_mod_chain;
    while (*tail) tail = &(*tail)->next_global;
    *tail = m;
}

extern "C" module_common *find_module(const char *name) {
    // A name used by two types resolves to the type that comes earlier in kSearchOrder, whichever
    // was loaded first.
    for (int type : kSearchOrder)
        if (module_common *m = find_in(module_list(type), name)) return m;
    return nullptr;
}

// Looks at one type only, so a log module of the same name cannot hide the authentication module
// as it would in find_module.
extern "C" module_common *find_auth_module(const char *name) {
    return find_in(module_list(MODULE_AUTH), name);
}

extern "C" module_common *find_redir_module(const char *name) {
    return find_in(module_list(MODULE_REDIR), name);
}

namespace quib::modules {
void forget_module_sections() { registry.sectioned.clear(); }
bool module_had_section(const module_common *m) {
    const std::vector<const module_common *> &sectioned = registry.sectioned;
    return std::find(sectioned.begin(), sectioned.end(), m) != sectioned.end();
}
}  // namespace quib::modules

// `module` sections of the configuration reach their module through this.
extern "C" int find_module_for_section(const char *name, struct config_module_target *target) {
    module_common *m = find_module(name);
    if (!m || !target) return 0;
    if (!quib::modules::module_had_section(m)) quib::modules::registry.sectioned.push_back(m);
    target->module = m;
    target->config_beg = m->mod_config_beg;
    target->config = m->mod_config;
    target->config_end = m->mod_config_end;
    return 1;
}
