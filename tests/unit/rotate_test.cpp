// Log rotation with real files: renaming steps, size checks, on demand.
// The configuration value's records carry the PCRE2 POSIX wrapper's regex_t,
// which cannot share a translation unit with <regex.h>: keep GoogleTest
// from including it.
#ifndef GTEST_HAS_POSIX_RE
#define GTEST_HAS_POSIX_RE 0
#endif
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "log/access_log.h"
#include "log/rotate.h"
#include "quib/log.h"
#include "util/raii.h"

#include "config/configuration.h"
constexpr size_t kPathMax = 259;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

class Rotation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, mkdtemp(dir_));
        path_ = std::string(dir_) + "/access.log";
        strncpy(quib::building().accesslog, path_.c_str(), kPathMax);
        debug_path_ = std::string(dir_) + "/debug.log";
        strncpy(quib::building().logfile, debug_path_.c_str(), kPathMax);
    }
    void TearDown() override {
        close_access_log();
        close_log_file(&debug_log);
        quib::building().accesslog[0] = quib::building().logfile[0] = '\0';
        quib::building().accesslog_num = quib::building().accesslog_size = quib::building().logfile_num = quib::building().logfile_size = 0;
        std::string cmd = std::string("rm -rf ") + dir_;
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    void write(const std::string &text) {
        write_log_file(text.c_str(), &access_log);
        flush_log_file(&access_log);
    }
    std::string at(int i) const { return read_file(path_ + "." + std::to_string(i)); }

    char dir_[32] = "/tmp/quib-rotate-XXXXXX";
    std::string path_, debug_path_;
};

TEST_F(Rotation, KeepsNumberedFilesOldestLast) {
    open_access_log(path_.c_str(), 0);
    const int fd = access_log.fd;
    const char *texts[] = {"A", "B", "C", "D"};
    for (const char *t : texts) {
        write(t);
        quib::MutexGuard guard(access_log.lock);
        rotate_file(path_.c_str(), &access_log, 3);
    }
    EXPECT_EQ("D", at(0));
    EXPECT_EQ("C", at(1));
    EXPECT_EQ("B", at(2));  // "A" was overwritten: path.2 is the oldest kept
    EXPECT_FALSE(exists(path_ + ".3"));
    EXPECT_EQ("", read_file(path_));
    // The descriptor number stays valid throughout, so writers that already
    // read it never write into a closed one.
    EXPECT_EQ(fd, access_log.fd);
    write("E");
    EXPECT_EQ("E", read_file(path_));
}

TEST_F(Rotation, OneKeptFileAndPlainReopen) {
    open_access_log(path_.c_str(), 0);
    write("first");
    quib::building().accesslog_num = 1;
    rotate_accesslog();
    EXPECT_EQ("first", at(0));
    write("second");
    rotate_accesslog();
    EXPECT_EQ("second", at(0));
    EXPECT_FALSE(exists(path_ + ".1"));

    // Without a count: an outside tool moves the file, the log reopens it.
    quib::building().accesslog_num = 0;
    write("third");
    std::string moved = path_ + ".moved";
    ASSERT_EQ(0, rename(path_.c_str(), moved.c_str()));
    rotate_logs_now();
    write("fourth");
    EXPECT_EQ("third", read_file(moved));
    EXPECT_EQ("fourth", read_file(path_));
}

TEST_F(Rotation, QueuedLinesGoToTheOldFile) {
    open_access_log(path_.c_str(), 1);
    write_log_file("buffered line\n", &access_log);
    EXPECT_EQ("", read_file(path_));
    quib::building().accesslog_num = 2;
    rotate_accesslog();
    EXPECT_EQ("buffered line\n", at(0));
    EXPECT_EQ(1, access_log.buffered);
}

TEST_F(Rotation, SizeCheckRotatesOnlyLogsBeyondTheirLimit) {
    open_access_log(path_.c_str(), 0);
    open_log_file(&debug_log, debug_path_.c_str(), 0);
    quib::building().accesslog_num = 3;
    quib::building().accesslog_size = 1000;
    quib::building().logfile_num = 3;
    quib::building().logfile_size = 1000;
    write(std::string(1000, 'a'));  // not beyond the limit yet
    quib::rotate_logs_once();
    EXPECT_FALSE(exists(path_ + ".0"));

    write("b");
    write_log_file(std::string(1001, 'd').c_str(), &debug_log);
    quib::rotate_logs_once();
    EXPECT_EQ(std::string(1000, 'a') + "b", at(0));
    // The debug log also carries the rotator's own notice about the rotation.
    std::string old_debug = read_file(debug_path_ + ".0");
    EXPECT_EQ(std::string(1001, 'd'), old_debug.substr(0, 1001));
    EXPECT_NE(std::string::npos, old_debug.find("rotate_logs(): r: 0, statb.st_mode: "));
    EXPECT_EQ("", read_file(path_));

    // A zero count or size turns the automatic rotation off.
    write(std::string(2000, 'c'));
    quib::building().accesslog_size = 0;
    quib::rotate_logs_once();
    quib::building().accesslog_size = 1000;
    quib::building().accesslog_num = 0;
    quib::rotate_logs_once();
    EXPECT_FALSE(exists(path_ + ".1"));
    EXPECT_EQ(2000u, read_file(path_).size());
}

TEST_F(Rotation, NonRegularFilesAreLeftAlone) {
    std::string fifo = std::string(dir_) + "/pipe";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    strncpy(quib::building().accesslog, fifo.c_str(), kPathMax);
    open_access_log(fifo.c_str(), 0);
    quib::building().accesslog_num = 2;
    quib::building().accesslog_size = 1;
    write("xx");
    quib::rotate_logs_once();
    rotate_accesslog();
    EXPECT_FALSE(exists(fifo + ".0"));
    close(reader);
}

TEST_F(Rotation, RotatorThreadChecksAtOnceAndStops) {
    open_access_log(path_.c_str(), 0);
    quib::building().accesslog_num = 2;
    quib::building().accesslog_size = 10;
    write(std::string(11, 'z'));
    pthread_t t;
    ASSERT_EQ(0, pthread_create(&t, nullptr, rotate_logs_thread, nullptr));
    for (int i = 0; i < 400 && !exists(path_ + ".0"); ++i) usleep(5000);
    stop_rotate_logs();
    ASSERT_EQ(0, pthread_join(t, nullptr));
    EXPECT_EQ(std::string(11, 'z'), at(0));
}

// Reopening the debug log fails when its directory has gone.  The failure is
// reported to the debug log itself, which must not wait for the lock the
// rotation holds.
TEST_F(Rotation, FailedReopenOfTheDebugLogIsReportedWithoutHanging) {
    std::string sub = std::string(dir_) + "/gone";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    std::string path = sub + "/debug.log";
    strncpy(quib::building().logfile, path.c_str(), kPathMax);
    open_log_file(&debug_log, path.c_str(), 0);
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, rmdir(sub.c_str()));
    quib::building().logfile_num = 1;

    std::atomic<bool> done{false};
    std::thread rotator([&] {
        rotate_logfile();
        done = true;
    });
    for (int i = 0; i < 500 && !done; ++i) usleep(10000);
    if (!done) {
        ADD_FAILURE() << "rotation of the debug log hangs on its own lock";
        fflush(nullptr);
        _exit(1);  // the log's lock is held for good: nothing can clean up
    }
    rotator.join();
    // The log keeps its old descriptor (its file is gone from the directory
    // but still open) and the failure is in it.
    ASSERT_GE(debug_log.fd, 0);
    const std::string old_file = "/proc/self/fd/" + std::to_string(debug_log.fd);
    EXPECT_NE(std::string::npos,
              read_file(old_file).find("rotate_file(): open(" + path + "): No such file"));
}

}  // namespace
