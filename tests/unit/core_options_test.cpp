// Command line of the server: -x letters, worker pool sizing, option scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/options.h"
#include "quib/log.h"

namespace {

using quib::apply_verbosity_letters;

// Each case gives the whole mask expected after the letters, not just the changed bit, so it also
// shows that the other bits of the starting mask survive.
struct LettersCase {
    const char *letters;
    uint32_t    expected;
};

TEST(CoreVerbosityLetters, TableFromDefaultMask) {
    // Letters act from left to right. In "Ad" the d adds LOG_DBG to the small mask that A left,
    // while in "dA" the later A throws LOG_DBG away again. A capital can also take a single kind
    // out: "C" turns 0x6020 into 0x4020.
    const LettersCase cases[] = {
        {"", 0x6020u},
        {"a", 0xffffffffu},
        {"A", LOG_SEVERE | LOG_PRINT},
        {"AS", LOG_SEVERE | LOG_PRINT},
        {"aD", 0xffffffffu & ~static_cast<uint32_t>(LOG_DBG)},
        {"bcD", 0x6020u | LOG_CACHE},
        {"d", 0x6020u | LOG_DBG},
        {"C", 0x4020u},
        {"fhins", 0x6020u | LOG_FTP | LOG_HTTP | LOG_INFO | LOG_DNS | LOG_STOR},
        {"Ad", LOG_SEVERE | LOG_PRINT | LOG_DBG},
        {"dA", LOG_SEVERE | LOG_PRINT},
        {"xyz?!9", 0x6020u},       // unknown letters are ignored
        {"XQ", 0x6020u},
    };
    for (const LettersCase &c : cases) {
        EXPECT_EQ(apply_verbosity_letters(0x6020u, c.letters), c.expected) << "letters: " << c.letters;
    }
}

// A zero input stands for an option that was not given; the want_ fields are both values after
// sizing.
struct PoolCase {
    int initial, max;
    int want_initial, want_max;
};

TEST(CoreWorkerPool, Sizing) {
    // Half of the maximum is rounded down but never below one, so 3 gives 1 and 1 gives 1. A
    // negative initial is replaced only when a maximum is there to halve: -1 with 6 becomes 3,
    // while -2 with 0 leaves both numbers as they were.
    const PoolCase cases[] = {
        {0, 0, 4, 4096},   // neither: from the cores
        {0, 10, 5, 10},    // -W alone: half
        {0, 1, 1, 1},      // at least one
        {0, 3, 1, 3},
        {3, 0, 3, 250},    // -w alone: bound 250
        {4, 8, 4, 8},      // both given: kept
        {-2, 0, -2, 0},
        {-1, 6, 3, 6},
    };
    for (const PoolCase &c : cases) {
        // Sizing rewrites both arguments in place, so it works on copies and the failure messages
        // can still show the inputs.
        int initial = c.initial, max = c.max;
        quib::size_worker_pool(initial, max, 4);
        EXPECT_EQ(initial, c.want_initial) << c.initial << "/" << c.max;
        EXPECT_EQ(max, c.want_max) << c.initial << "/" << c.max;
    }
    // The ceiling follows the CPUs, within its bounds.
    const int cpus[][3] = {{1, 1, 4096}, {2, 2, 4096}, {8, 8, 8192}, {15, 15, 15360}, {64, 64, 16384}};
    // Each row holds CPUs, expected initial and expected maximum. The maxima fit 1024 per CPU held
    // between 4096 and 16384: 15 CPUs give 15360, 2 are raised to 4096 and 64 are cut to 16384.
    for (const auto &c : cpus) {
        int initial = 0, max = 0;
        quib::size_worker_pool(initial, max, c[0]);
        EXPECT_EQ(initial, c[1]) << c[0];
        EXPECT_EQ(max, c[2]) << c[0];
    }
}

// Builds a writable, null-terminated argv whose pointers lead into args, which must not change
// until the call returns. The tests call this several times in one process, so each scan has to
// start afresh.
quib::ParseResult parse(std::vector<std::string> args, quib::StartOptions &opts) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return quib::parse_command_line(static_cast<int>(args.size()), argv.data(), opts);
}

TEST(CoreCommandLine, OptionsSetTheirFields) {
    quib::StartOptions o;
    auto r = parse({"quib", "-c", "a.cfg", "-v", "-s", "-d", "-z", "-w", "3", "-W", "7", "-x", "d"}, o);
    EXPECT_TRUE(r.proceed);
    EXPECT_EQ(o.config_file, "a.cfg");
    EXPECT_FALSE(o.config_test);
    EXPECT_TRUE(o.verbose);
    EXPECT_TRUE(o.skip_check);
    EXPECT_TRUE(o.detach);
    EXPECT_TRUE(o.format_storages);
    EXPECT_EQ(o.pool_initial, 3);
    EXPECT_EQ(o.max_workers, 7);
    EXPECT_EQ(o.verbosity, 0x6020u | LOG_DBG);

    quib::StartOptions t;
    // -C names the file as -c does but also asks for a configuration test; -D and -Z set the same
    // fields as -d and -z.
    EXPECT_TRUE(parse({"quib", "-C", "t.cfg", "-D", "-Z"}, t).proceed);
    EXPECT_EQ(t.config_file, "t.cfg");
    EXPECT_TRUE(t.config_test);
    EXPECT_TRUE(t.detach);
    EXPECT_TRUE(t.format_storages);

    quib::StartOptions d;
    EXPECT_TRUE(parse({"quib"}, d).proceed);
    EXPECT_EQ(d.config_file, quib::kDefaultConfigFile);
    EXPECT_EQ(d.config_file.front(), '/');
    EXPECT_EQ(d.verbosity, 0x6020u);
}

TEST(CoreCommandLine, EndingOptions) {
    testing::internal::CaptureStdout();
    quib::StartOptions a;
    auto version = parse({"quib", "-V"}, a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quib version 1.5.24\n\n");
    EXPECT_FALSE(version.proceed);
    EXPECT_EQ(version.exit_status, 0);

    testing::internal::CaptureStdout();
    quib::StartOptions b;
    auto help = parse({"quib", "-h"}, b);
    std::string usage = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(help.proceed);
    EXPECT_EQ(help.exit_status, 0);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(usage.rfind("usage:  quib [-{C|c} config_filename] [-v] [-V] [-w num] [-W num]\n", 0), 0u);
    EXPECT_NE(usage.find("-s            - skip storages integrity check at start.\n"), std::string::npos);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    quib::StartOptions c;
    auto bad = parse({"quib", "-q"}, c);
    // An unknown option prints the same usage text as -h; only the exit status tells the two
    // apart. The stderr text is captured to keep it out of the test output and is not compared.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usage);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bad.proceed);
    EXPECT_EQ(bad.exit_status, 1);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    quib::StartOptions m;
    auto missing = parse({"quib", "-c"}, m);  // argument missing
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing.proceed);
    EXPECT_EQ(missing.exit_status, 1);
}

}  // namespace
