// The lists of loaded modules: one per type in load order, and
// global_mod_chain over all of them.  Written only by the loader in the
// main thread before the first configuration reading; read without locks
// afterwards.
#pragma once

#include "quib/module.h"

namespace quib::modules {

// Head of the list of type t (MODULE_LOG..MODULE_DB_API), or nullptr.
module_common *module_list(int type);
// Address of that head, for insert_module; nullptr for an unknown type.
module_common **module_list_head(int type);

// Empties every list and global_mod_chain and frees the records (the
// libraries stay open), so that one test process can load several
// directories.  The server itself never forgets a module.
void forget_loaded_modules();

// The module named "lang" when one is loaded (set at the end of loading).
module_common *language_module();
void set_language_module(module_common *m);

// Which modules the reading under way gave a `module` section: forgotten
// when a reading starts, noted as the reader hands each section over.
void forget_module_sections();
bool module_had_section(const module_common *m);

// Walks the list of type T's record, typed.  `Record` must begin with a
// module_common (every per-type record does).
template <typename Record, typename F> void for_each_of_type(int type, F &&f) {
    for (module_common *m = module_list(type); m; m = m->next)
        f(reinterpret_cast<Record *>(m));
}

}  // namespace quib::modules

extern "C" {
// Announces m ("Insert module '%s'\n"), calls its mod_load once and appends
// it to the list of its type and to global_mod_chain.
void insert_module(module_common *m, module_common **list);
}
