// Weak stand-ins for the configuration reader until its definitions are
// merged: the strong ones win at link time, and this file then goes away.
// It reads only the top-level statements the core acts on.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/settings.h"

extern "C" {
__attribute__((weak)) pthread_rwlock_t config_lock = PTHREAD_RWLOCK_INITIALIZER;
__attribute__((weak)) uint16_t http_port = 3128;
__attribute__((weak)) uint16_t icp_port = 3130;
__attribute__((weak)) int lo_mark_val = 0;
__attribute__((weak)) char *quib_user = nullptr;
__attribute__((weak)) char *bind_addr = nullptr;
__attribute__((weak)) char logfile[CONFIG_PATH_LEN] = "";
__attribute__((weak)) int logfile_buffered = 0;
__attribute__((weak)) char accesslog[CONFIG_PATH_LEN] = "";
__attribute__((weak)) int accesslog_buffered = 0;
__attribute__((weak)) char pidfile[CONFIG_PATH_LEN] = "";
__attribute__((weak)) char connect_from[CONFIG_HOST_LEN] = "";
__attribute__((weak)) int refuse_at = 0;
__attribute__((weak)) int start_red = 0;
__attribute__((weak)) storage_st *storages = nullptr;
}

namespace {

// Parser behind both readconfig and check_config: with apply false the same tests run but no
// variable is written. Returns 0 at the end of the file and 1 at the first bad line; with apply
// true, statements above that line are already in force by then. A file that can't be opened ends
// the process in either mode.
int interim_read(const char *file, bool apply) {
    std::ifstream in(file);
    if (!in) {
        perror("readconfig");
        exit(1);
    }
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        std::istringstream words(line);
        std::string key, value;
        // Blank lines and comment lines are skipped here, after lineno was raised, so error
        // messages still give the true position.
        if (!(words >> key) || key[0] == '#') continue;
        // Only the second word is taken; if it is missing, value stays empty and both branches
        // below refuse the line.
        words >> value;
        auto number = [&](int &out) {
            char *end = nullptr;
            long v = strtol(value.c_str(), &end, 10);
            // The whole word must be a number: 3128 leaves end on the terminator, 3128x leaves it
            // on the x and is refused. An empty word also leaves end on the terminator, hence the
            // separate test.
            if (value.empty() || *end) return false;
            out = static_cast<int>(v);
            return true;
        };
        int n = 0;
        bool ok = true;
        if (key == "http_port" || key == "icp_port" || key == "refuse_at" || key == "start_red") {
            ok = number(n);
            if (ok && apply) {
                if (key == "http_port") http_port = static_cast<uint16_t>(n);
                if (key == "icp_port") icp_port = static_cast<uint16_t>(n);
                if (key == "refuse_at") refuse_at = n;
                if (key == "start_red") start_red = n;
            }
        } else if (key == "logfile" || key == "accesslog" || key == "pidfile") {
            ok = !value.empty();
            if (ok && apply) {
                char *dst = key == "logfile" ? logfile : key == "accesslog" ? accesslog : pidfile;
                // A path longer than CONFIG_PATH_LEN - 1 characters is cut to fit and still
                // terminated.
                snprintf(dst, CONFIG_PATH_LEN, "%s", value.c_str());
            }
        } else {
            ok = false;
            // The message below prints value, so an unknown statement is reported by its keyword
            // and a known one by its bad value.
            value = key;
        }
        if (!ok) {
            fprintf(stderr, "%s:%d: error on \"%s\"\n", file, lineno, value.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {
__attribute__((weak)) int readconfig(const char *file) { return interim_read(file, true); }
__attribute__((weak)) int check_config(const char *file) { return interim_read(file, false); }
// Puts back the same values the definitions above start with; keep the two in step.
__attribute__((weak)) void reset_config(void) {
    http_port = 3128;
    icp_port = 3130;
    logfile[0] = accesslog[0] = pidfile[0] = connect_from[0] = '\0';
    refuse_at = start_red = 0;
}
__attribute__((weak)) void config_after_reading(void) {}
__attribute__((weak)) void sort_networks(void) {}
__attribute__((weak)) void print_groups(void) {}
__attribute__((weak)) void print_local_config(void) {}
}
