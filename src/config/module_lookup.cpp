// Stand-in lookup of modules for `module` sections, used while no module
// framework is linked in: the framework's own definition replaces it.
#include "config/module_sections.h"

extern "C" __attribute__((weak)) int find_module_for_section(const char *,
                                                             struct config_module_target *) {
    return 0;
}
