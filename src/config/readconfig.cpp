// readconfig and check_config: one reader, with and without actions.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/parser.h"
#include "config/scanner.h"
#include "config/statements.h"

namespace {

// Reads the file, parses it, reports the first error on standard error.
int read_file(const char *file, bool act) {
    if (!file) file = "";
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int err = errno;
        std::fprintf(stderr, "readconfig: %s\n", std::strerror(err));
        return 1;
    }
    std::ostringstream content;
    content << in.rdbuf();
    in.close();
    try {
        if (act) quib::config::stmt::begin_reading();
        quib::config::parse_config(file, content.str(), act);
        if (act) quib::config::stmt::end_reading();
    } catch (const quib::config::ReadError &e) {
        if (act) quib::config::stmt::end_reading();
        std::fputs(e.message.c_str(), stderr);
        std::fflush(stderr);
        return 1;
    } catch (...) {
        if (act) quib::config::stmt::end_reading();
        std::fprintf(stderr, "readconfig: out of memory\n");
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" int readconfig(const char *file) {
    const int rc = read_file(file, true);
    if (rc == 0) {
        std::printf("Parser returned %d, %d errors found\n", 0, 0);
        std::fflush(stdout);
    }
    return rc;
}

extern "C" int check_config(const char *file) { return read_file(file, false); }
