/*
 * Turns the command line into StartOptions and worker pool sizes. parse_command_line only records
 * what was asked; main_program then acts on it and passes the two pool numbers through
 * size_worker_pool, where 0 means not given. Options that only print something end the scan at
 * once through ParseResult, so later arguments are not looked at.
 */
#include "core/options.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "quib/log.h"

namespace quib {

int online_cores() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it can't tell; the result is at least 1, so default sizing always has
    // a core to count.
    return n > 0 ? static_cast<int>(n) : 1;
}

// Both sizes are changed in place. If neither is given and cores is 0, both stay 0 and
// start_pool_once starts no pool.
void size_worker_pool(int &initial, int &max_workers, int cores) {
    // Without -w and -W the pool is sized from the machine: no connection
    // pays for creating a thread, and there is room for the sessions that
    // wait on slow origins.
    if (initial == 0 && max_workers == 0 && cores > 0) {
        initial = cores;
        // With 8 cores 16 * 8 = 128, so the bound is 256; with 32 cores it is 512.
        max_workers = std::max(kDefaultMaxWorkers, 16 * cores);
        return;
    }
    // -W 9 alone starts 4 workers; -W 1 gives 0 by division and is raised to 1.
    if (max_workers > 0 && initial <= 0) {
        initial = max_workers / 2;
        if (initial < 1) initial = 1;
    }
    if (initial > 0 && max_workers <= 0) max_workers = 250;
}

void print_usage() {
    static const char *const lines[] = {
        "usage:  quib [-{C|c} config_filename] [-v] [-V] [-w num] [-W num]\n",
        "             [-x acdfhinsACDFHINS] [-{Z|z}]\n",
        "-C|c filename - path to config file (-C - config test).\n",
        "-d            detaches from the terminal, so runs as daemon.\n",
        "-v            - verbose startup.\n",
        "-V            - show version info.\n",
        "-w number     - use thread pool. number define initial size of the pool.\n",
        "-W number     - limit thread pool size to number.\n",
        "-x[abcdfhins] - log level (a-all, b-cache, c-notice, d-debug, f-ftp, h-http,\n",
        "                           i-information, n-dns, s-storages).\n",
        "-x[ABCDFHINS]  - negative log level.\n",
        "-z|Z          - format storages.\n",
        "-s            - skip storages integrity check at start.\n",
    };
    for (const char *line : lines) fputs(line, stdout);
    fflush(stdout);
}

ParseResult parse_command_line(int argc, char **argv, StartOptions &opts) {
    // getopt keeps its position in this global; without the reset a second call would go on where
    // the first stopped.
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "W:w:Zzc:C:hx:DdsvV")) != -1) {
        switch (c) {
        case 'c': opts.config_file = optarg; break;
        case 'C': opts.config_file = optarg; opts.config_test = true; break;
        case 'd': case 'D': opts.detach = true; break;
        case 'h': print_usage(); return {false, 0};
        case 's': opts.skip_check = true; break;
        case 'v': opts.verbose = true; break;
        case 'V':
            printf("quib version %s\n\n", kVersion);
            fflush(stdout);
            return {false, 0};
        // atoi gives 0 for text that isn't a number, which size_worker_pool treats as if the
        // option were absent.
        case 'w': opts.pool_initial = atoi(optarg); break;
        case 'W': opts.max_workers = atoi(optarg); break;
        // Works on the level reached so far, so several -x options add up in order, starting from
        // the default in StartOptions.
        case 'x': opts.verbosity = apply_verbosity_letters(opts.verbosity, optarg ? optarg : ""); break;
        case 'z': case 'Z': opts.format_storages = true; break;
        // getopt returns this for an unknown letter or a missing argument, so the exit status is
        // 1, where -h gives 0.
        case '?': print_usage(); return {false, 1};
        default:
            printf("Invalid option '%c'\n", c);
            print_usage();
            return {false, 1};
        }
    }
    return {true, 0};
}

}  // namespace quib
