// The dummy logger: a logger module with the frame every module has and no
// logging entries, so the logger chains pass it over and a DummyLog section
// in the configuration is accepted with every line ignored.
#include <cstdio>
#include <type_traits>

#include "quib/module.h"

extern "C" {

// Data symbols the loader looks up by name: non-const so they are exported
// as plain data.
unsigned char module_type = MODULE_LOG;
char module_name[] = "DummyLog";
char module_info[] = "Dummy logging module";

int mod_load() {
    std::fputs("Dummy logger started\n", stdout);
    return 0;
}

int mod_unload() {
    std::fputs("Dummy logging stopped\n", stdout);
    return 0;
}

int mod_config_beg(int) { return 0; }
int mod_config(char *, int) { return 0; }
int mod_config_end(int) { return 0; }
int mod_run() { return 0; }

}  // extern "C"

static_assert(std::is_same_v<decltype(&mod_load), mod_load_fn>);
static_assert(std::is_same_v<decltype(&mod_config), mod_config_fn>);
