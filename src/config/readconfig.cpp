// readconfig and check_config: one reader, with and without actions.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "config/config.h"
#include "config/file_text.h"
#include "config/parser.h"
#include "config/scanner.h"
#include "config/statements.h"

namespace {

// Reads the file, parses it, reports the first error on standard error.
int read_file(const char *file, bool act) {
    if (!file) file = "";
    std::string content;
    if (const int err = quib::config::read_file_text(file, &content)) {
        std::fprintf(stderr, "readconfig: can't open %s: %s\n", file, std::strerror(err));
        return 1;
    }
    try {
        if (act) quib::config::stmt::begin_reading();
        quib::config::parse_config(file, std::move(content), act);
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
