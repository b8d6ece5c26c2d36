#include "core/options.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "quib/log.h"

namespace quib {

namespace {

// Whole CPUs a cgroup v2 quota ("quota period" in cpu.max, or "max") of the
// process's cgroup and its ancestors allows, rounded up; 0 without a quota.
int cgroup_cpu_limit() {
    std::ifstream self("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(self, line))
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    if (path.empty()) return 0;
    int limit = 0;
    for (;;) {
        std::ifstream max_file("/sys/fs/cgroup" + path + "/cpu.max");
        std::string quota;
        long long period = 0;
        if (max_file >> quota >> period && quota != "max" && period > 0) {
            const long long q = std::atoll(quota.c_str());
            if (q > 0) {
                const int cpus = static_cast<int>((q + period - 1) / period);
                if (limit == 0 || cpus < limit) limit = cpus;
            }
        }
        if (path.empty() || path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return limit;
}

}  // namespace

int usable_cpus() {
    int cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        cpus = n > 0 ? static_cast<int>(n) : 1;
    }
    const int quota = cgroup_cpu_limit();
    if (quota > 0 && quota < cpus) cpus = quota;
    return cpus;
}

void size_worker_pool(int &initial, int &max_workers, int cores) {
    // Without -w and -W the pool is sized from the CPUs the process may use:
    // a worker per CPU to begin with, so that no connection pays for
    // creating a thread, and a ceiling far above that, because most workers
    // wait (on slow origins, on clients that read slowly) rather than
    // compute.  Workers have small stacks (kWorkerStackBytes), so thousands
    // fit in memory.
    if (initial == 0 && max_workers == 0 && cores > 0) {
        initial = cores;
        max_workers = std::clamp(kWorkersPerCpu * cores, kDefaultMaxWorkers, kMostWorkers);
        return;
    }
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
