// How the reader hands `module` sections to the loaded modules.  The module
// framework provides find_module_for_section(); until it is linked in, the
// lookup finds nothing and every section ends in "Module %s not found".
#pragma once

extern "C" {

struct config_module_target {
    void *module;                                   // the module's own record
    int (*config_beg)(int instance);                // each may be NULL
    int (*config)(char *line, int instance);
    int (*config_end)(int instance);
};

// Looks the module up by name (letter case free, every module type).
// Returns 1 and fills *target when found, 0 otherwise.
int find_module_for_section(const char *name, struct config_module_target *target);

}  // extern "C"
