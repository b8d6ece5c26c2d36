// The index plug-in opened after a server died while it held the index:
// the environment's region files keep what the dead process held, and the
// next open must neither wait for it for ever nor lose the index.  Real
// Berkeley DB files, the real plug-in opened as the core opens it, a real
// process killed with SIGKILL.
#include <db.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "quib/module.h"
#include "temp_dir.h"

namespace {

struct Plugin {
    void *handle = dlopen(QBDBBERK_PATH, RTLD_NOW);
    template <typename F> F fn(const char *name) { return reinterpret_cast<F>(dlsym(handle, name)); }
};

// Configures the plug-in for `home` and opens the index; false when no
// index was opened.
bool open_index(Plugin &p, const std::string &home) {
    if (!p.handle) return false;
    p.fn<mod_load_fn>("mod_load")();
    p.fn<mod_config_beg_fn>("mod_config_beg")(0);
    std::string home_line = "dbhome " + home, name_line = "dbname index.db";
    p.fn<mod_config_fn>("mod_config")(home_line.data(), 0);
    p.fn<mod_config_fn>("mod_config")(name_line.data(), 0);
    int flags = 0;
    p.fn<db_api_open_fn>("db_api_open")(&flags);
    return flags & MODFLAG_STOP;
}

// A server that opens the index in `home`, takes its write lock (the write
// cursor of a storage walk) or only reads through a read-only cursor of the
// library, and is killed while it holds it.
void die_holding_the_index(const std::string &home, bool writing) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Plugin p;
        if (!open_index(p, home)) _exit(1);
        int flags = 0;
        if (writing && !p.fn<db_api_cursor_open_fn>("db_api_cursor_open")(0, &flags)) _exit(2);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder could not open the index";
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// In a child of its own, so that a wait for ever shows as a time-out here:
// configure the plug-in for `home`, open the index, store and read back one
// record, and find an earlier one when asked.  0 when all went well.
int open_and_use(const std::string &home, const char *key, const char *earlier = nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
        Plugin p;
        if (!open_index(p, home)) _exit(11);
        int flags = 0;
        char k[64], v[] = "record";
        std::snprintf(k, sizeof k, "%s", key);
        db_api_arg ka{k, static_cast<int>(std::strlen(k)), 0}, va{v, 6, 0};
        flags = 0;
        p.fn<db_api_put_fn>("db_api_put")(&ka, &va, nullptr, &flags);
        db_api_arg oa{nullptr, 0, 0};  // the plug-in hands back a copy it allocated
        flags = 0;
        p.fn<db_api_get_fn>("db_api_get")(&ka, &oa, &flags);
        if (oa.result != DB_API_RES_OK || oa.size != 6 || std::memcmp(oa.data, "record", 6) != 0) _exit(12);
        std::free(oa.data);
        if (earlier) {
            std::snprintf(k, sizeof k, "%s", earlier);
            ka.size = static_cast<int>(std::strlen(k));
            db_api_arg ea{nullptr, 0, 0};
            flags = 0;
            p.fn<db_api_get_fn>("db_api_get")(&ka, &ea, &flags);
            if (ea.result != DB_API_RES_OK) _exit(13);
            std::free(ea.data);
        }
        p.fn<db_api_close_fn>("db_api_close")();
        _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;  // still waiting
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

class BerkeleyDbRecovery : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.valid()); }
    quib_test::TempDir tmp_{"berkeley_db_recovery_test"};
    const std::string &home_ = tmp_.path();
};

TEST_F(BerkeleyDbRecovery, OpenAfterAServerKilledInAChangeNeitherWaitsNorLosesTheFile) {
    ASSERT_EQ(open_and_use(home_, "before"), 0);
    die_holding_the_index(home_, true);
    EXPECT_EQ(open_and_use(home_, "after", "before"), 0) << "-1: the open waited for the dead process";
    EXPECT_EQ(open_and_use(home_, "again", "after"), 0);
}

TEST_F(BerkeleyDbRecovery, ARegionOfAServerKilledWhileReadingIsTakenOver) {
    ASSERT_EQ(open_and_use(home_, "first"), 0);
    die_holding_the_index(home_, false);
    EXPECT_TRUE(std::filesystem::exists(home_ + "/__db.001"));
    EXPECT_EQ(open_and_use(home_, "second", "first"), 0);
}

}  // namespace
