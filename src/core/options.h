// The server's command line: option scanning, the -x letters and the sizing
// of the client worker pool.  Kept free of side effects so it can be tested.
#pragma once

#include <cstdint>
#include <string>

#include "quib/verbosity.hpp"
#include "util/install_paths.h"

namespace quib {

struct StartOptions {
    std::string config_file = kDefaultConfigFile;
    bool        config_test = false;
    bool        verbose = false;
    uint32_t    verbosity = 0x6020u;
    int         pool_initial = 0;
    int         max_workers = 0;
    bool        format_storages = false;
    bool        detach = false;
    bool        skip_check = false;
};

// Applies -x letters left to right (quib/verbosity.hpp).
using quibmod::apply_verbosity_letters;

// -W alone turns the pool on at half its bound (at least 1); -w alone gets
// a bound of 250.
// Worker pool sizes from -w/-W; neither given: sized from `cores`: a
// worker per CPU at start, a ceiling of kWorkersPerCpu per CPU within
// [kDefaultMaxWorkers, kMostWorkers] (2 CPUs: 2 and 4096).  Most workers
// wait on a slow client or origin rather than compute, so even two CPUs
// need room for thousands.
inline constexpr int kDefaultMaxWorkers = 4096;
inline constexpr int kWorkersPerCpu = 1024;
inline constexpr int kMostWorkers = 16384;
// The CPUs this process may run on: its affinity mask, bounded by the CPU
// quota of its cgroup (cgroup v2 cpu.max), not the machine's core count.
int usable_cpus();
void size_worker_pool(int &initial, int &max_workers, int cores = usable_cpus());

// What the scan decided: carry on, or end the process with exit_status.
struct ParseResult {
    bool proceed = true;
    int  exit_status = 0;
};

// Scans argv with "W:w:Zzc:C:hx:DdsvV".  Usage and version texts go to
// standard output.  Resets getopt so it may be called more than once.
ParseResult parse_command_line(int argc, char **argv, StartOptions &opts);

void print_usage();

}  // namespace quib
