// The dummy logger: a logger module with the frame every module has and no
// logging entries, so the logger chains pass it over and a DummyLog section
// in the configuration is accepted with every line ignored.
#include <cstdio>

extern "C" {

// Data symbols the loader looks up by name: non-const so they are exported
// as plain data.
unsigned char module_type = 1;  // logger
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
