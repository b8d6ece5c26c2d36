// The configuration reader on texts from memory: first checked without
// actions, then read with its actions as readconfig does, then reset.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/parser.h"
#include "config/scanner.h"
#include "config/statements.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The reader echoes statements on standard output; keep the run readable.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    std::string text = in.rest();
    namespace cfg = quib::config;
    bool checked_ok = true, read_ok = true;
    try {
        cfg::parse_config("fuzz.cfg", text, false);
    } catch (const cfg::ReadError &) {
        checked_ok = false;
    }
    reset_config();
    cfg::stmt::begin_reading();
    try {
        cfg::parse_config("fuzz.cfg", text, true);
    } catch (const cfg::ReadError &) {
        read_ok = false;
    }
    cfg::stmt::end_reading();
    // The check without actions accepts exactly what the reading accepts.
    if (checked_ok != read_ok) std::abort();
    config_after_reading();
    sort_networks();
    reset_config();
    return 0;
}
