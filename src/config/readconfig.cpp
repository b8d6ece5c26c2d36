// readconfig and check_config: one reader, with and without actions.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "config/config.h"
#include "config/file_text.h"
#include "config/parser.h"
#include "config/read_errors.h"
#include "config/scanner.h"
#include "config/statements.h"

namespace quib::config {

namespace {

// Only blank lines and comments: a file cut to nothing (a failed copy, a
// full disk) would otherwise start a server with every default, listening
// on every interface with no groups and no logs.
bool has_no_statement(const std::string &content) {
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        const size_t first = content.find_first_not_of(" \t\r\f\v", pos);
        if (first < end && content[first] != '#') return false;
        pos = end + 1;
    }
    return true;
}

// Parses the text of the file; the first error is the result.
ConfigErrors parse_text(const char *file, std::string content, bool act) {
    if (has_no_statement(content))
        return {{file, 0, std::string("readconfig: ") + file + ": no statement in the file (empty configuration)\n",
                 false}};
    try {
        if (act) stmt::begin_reading();
        parse_config(file, std::move(content), act);
        if (act) stmt::end_reading();
    } catch (const ReadError &e) {
        if (act) stmt::end_reading();
        return {e.error};
    } catch (...) {
        if (act) stmt::end_reading();
        return {{file, 0, "readconfig: out of memory\n", false}};
    }
    return {};
}

// Reads the file and parses it.
ConfigErrors read_file(const char *file, bool act) {
    // A null name becomes empty, since building a std::string from a null pointer is undefined.
    if (!file) file = "";
    std::string content;
    // A file that can't be read is reported before begin_reading() runs, so no end_reading() is
    // due.
    if (const int err = read_file_text(file, &content))
        return {{file, 0, std::string("readconfig: can't open ") + file + ": " + std::strerror(err) + "\n",
                 false}};
    return parse_text(file, std::move(content), act);
}

ConfigErrors announced(ConfigErrors errors) {
    // Only success is announced, and only the two read functions pass through here, which keeps
    // checks silent.
    if (errors.empty()) {
        std::printf("Parser returned %d, %d errors found\n", 0, 0);
        std::fflush(stdout);
    }
    return errors;
}

// The C entry points print the complaint where it has always gone.
int print_errors(const ConfigErrors &errors) {
    // The result, 0 for success and 1 for failure, is what both C entry points return.
    if (errors.empty()) return 0;
    std::fputs(error_texts(errors).c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace

ConfigErrors read_configuration(const char *file) { return announced(read_file(file, true)); }

ConfigErrors check_configuration(const char *file) { return read_file(file, false); }

ConfigErrors read_configuration_text(const char *file, std::string content) {
    // Here `file` isn't opened; it only names the text handed to the parser.
    return announced(parse_text(file ? file : "", std::move(content), true));
}

ConfigErrors check_configuration_text(const char *file, std::string content) {
    return parse_text(file ? file : "", std::move(content), false);
}

}  // namespace quib::config

extern "C" int readconfig(const char *file) {
    return quib::config::print_errors(quib::config::read_configuration(file));
}

extern "C" int check_config(const char *file) {
    return quib::config::print_errors(quib::config::check_configuration(file));
}
