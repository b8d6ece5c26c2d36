// The debug log: classes, the "%m" conversion, line layout and truncation,
// stdout printing, and the buffered and unbuffered log-file objects.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "debug_log_capture.h"
#include "log/xlog.h"
#include "quib/log.h"

using quib_test::DebugLogCapture;
using quib_test::read_file;
using quib_test::TempDir;

namespace {

// ISO 8601 local time with its UTC offset, then the thread.
const std::regex kLinePrefix(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2} \[0x[0-9a-f]+\])");

// Returns what follows the first ']', the end of the thread field, including the newline. The
// message starts right after the bracket with no space between. A line without a bracket gives an
// empty string.
std::string message_of(const std::string &line)
{
    size_t close = line.find(']');
    return close == std::string::npos ? std::string() : line.substr(close + 1);
}

TEST(Xlog, ClassMaskDecidesWhatIsWritten)
{
    DebugLogCapture log;                                  // default mask 0x6020
    my_xlog(LOG_DBG, "dbg(): hidden\n");
    my_xlog(LOG_INFO | LOG_DBG, "info(): hidden\n");
    // One enabled class is enough. The line above shows that LOG_INFO and LOG_DBG are both off, so
    // LOG_NOTICE is what lets this one through.
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "milestone(): shown\n");
    my_xlog(LOG_SEVERE, "severe(): shown %d\n", 42);
    std::string text = log.text();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The second part takes everything after the first newline, so the exact comparison below also
    // shows that no further line was written.
    std::string first = text.substr(0, nl + 1), second = text.substr(nl + 1);
    EXPECT_TRUE(std::regex_search(first, kLinePrefix)) << first;
    EXPECT_EQ(message_of(first), "milestone(): shown\n");
    EXPECT_TRUE(std::regex_search(second, kLinePrefix)) << second;
    EXPECT_EQ(message_of(second), "severe(): shown 42\n");

    // The mask is consulted on each call, so a change takes effect at once.
    verbosity_level = 0xFFFFFFFFu;
    my_xlog(LOG_DBG, "dbg(): now shown\n");
    EXPECT_NE(log.text().find("dbg(): now shown\n"), std::string::npos);
}

TEST(Xlog, PercentMCarriesTheSavedErrorAndKeepsErrno)
{
    DebugLogCapture log;
    ASSERT_LT(open("/nonexistent/dir/file", O_RDONLY), 0);
    // Saved straight away, before another call can change errno.
    int err = errno;
    my_xlog(LOG_SEVERE, "opener(): open failed: %m (again: %m)\n");
    EXPECT_EQ(errno, err);
    std::string want = std::string("opener(): open failed: ") + strerror(err) + " (again: " +
                       strerror(err) + ")\n";
    EXPECT_EQ(message_of(log.text()), want);

    // A disabled class and a closed log leave errno alone as well.
    errno = EACCES;
    // The class is off in the default mask, so nothing is formatted, and errno must survive this
    // path too.
    my_xlog(LOG_DBG, "x(): %m\n");
    EXPECT_EQ(errno, EACCES);
}

TEST(Xlog, PercentMExpansionRules)
{
    char out[quib::kFormatBufSize];
    std::string text = strerror(ENOENT);

    struct Case { std::string format, want; };
    const Case cases[] = {
        {"a: %m\n", "a: " + text + "\n"},
        {"%m%m", text + text},
        {"100%%m %s %d%%", "100%%m %s %d%%"},          // "%%m" is a literal percent and m
        {"no conversion", "no conversion"},
        {"", ""},
    };
    for (const Case &c : cases) {
        // The error number is passed in and not read from errno.
        quib::expand_percent_m(c.format.c_str(), ENOENT, out);
        EXPECT_EQ(out, c.want) << c.format;
    }

    // A "%m" whose text does not fit in the 256-byte buffer stays as it is.
    std::string long_format(250, 'x');
    // The format has 253 characters and would fit by itself. Replacing "%m" needs more room than
    // is left: "No such file or directory" has 25 characters, and 250 + 25 is over 255.
    long_format += "%m!";
    quib::expand_percent_m(long_format.c_str(), ENOENT, out);
    EXPECT_EQ(out, long_format);

    // Formats are cut to 255 characters; a lone '%' left by the cut is dropped.
    std::string huge(254, 'y');
    // The cut after 255 characters keeps the 254 letters and the '%' but loses the 'd'. A '%' left
    // at the end would be an incomplete conversion for the formatting that follows.
    huge += "%d tail";
    quib::expand_percent_m(huge.c_str(), 0, out);
    EXPECT_EQ(std::string(out), std::string(254, 'y'));
    std::string exact(300, 'z');
    quib::expand_percent_m(exact.c_str(), 0, out);
    // 255 characters and the terminator fill the 256 bytes exactly.
    EXPECT_EQ(strlen(out), 255u);
    // A null format gives an empty string.
    quib::expand_percent_m(nullptr, 0, out);
    EXPECT_STREQ(out, "");
}

TEST(Xlog, LongMessageIsCutAfterTheFullPrefix)
{
    DebugLogCapture log;
    std::string body(400, 'q');
    my_xlog(LOG_SEVERE, "long(): %s\n", body.c_str());
    my_xlog(LOG_SEVERE, "next(): line\n");
    std::string text = log.text();
    size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = text.substr(0, nl + 1);
    EXPECT_TRUE(std::regex_search(first, kLinePrefix));
    std::string msg = message_of(first);
    // The limit covers the message alone, with its newline counted in. The time and thread prefix
    // comes on top and is never shortened.
    EXPECT_EQ(msg.size(), quib::kMaxMessage);
    EXPECT_EQ(msg.substr(0, 8), "long(): ");
    EXPECT_EQ(msg.back(), '\n');                         // the next line starts on its own
    EXPECT_EQ(message_of(text.substr(nl + 1)), "next(): line\n");
}

TEST(Xlog, PrintClassGoesToStdout)
{
    DebugLogCapture log;
    // Set once for both calls, so the "%m" in the second message also shows that the first call
    // left errno alone.
    errno = ENOENT;
    testing::internal::CaptureStdout();
    my_xlog(LOG_PRINT, "only(): stdout %s\n", "here");
    my_xlog(LOG_PRINT | LOG_SEVERE, "both(): %m\n");
    std::string out = testing::internal::GetCapturedStdout();
    // Lines on stdout carry no time or thread prefix.
    EXPECT_EQ(out, std::string("only(): stdout here\nboth(): ") + strerror(ENOENT) + "\n");
    std::string text = log.text();
    EXPECT_EQ(text.find("only()"), std::string::npos);
    // With a log class added to LOG_PRINT the message goes to both places. The ']' in the search
    // ties it to the end of the prefix.
    EXPECT_NE(text.find(std::string("]both(): ") + strerror(ENOENT) + "\n"), std::string::npos);
}

TEST(Xlog, VerbPrintfOnlyWithVerboseStartup)
{
    errno = EPERM;
    verbose_startup = 0;
    testing::internal::CaptureStdout();
    verb_printf("quiet %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    verbose_startup = 1;
    testing::internal::CaptureStdout();
    verb_printf("loud %d: %m\n", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("loud 2: ") + strerror(EPERM) + "\n");
    EXPECT_EQ(errno, EPERM);
    // The flag is global, so it is put back for the tests that follow.
    verbose_startup = 0;
}

TEST(Xlog, StrerrorRFillsAndBoundsTheBuffer)
{
    char buf[128];
    // The result must be the caller's own buffer. The GNU strerror_r may return a pointer to a
    // static string instead and leave the buffer untouched.
    EXPECT_EQ(STRERROR_R(EACCES, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, strerror(EACCES));
    char small[5];
    EXPECT_EQ(STRERROR_R(EACCES, small, sizeof small), small);
    // Five bytes hold four characters and the terminator, so "Permission denied" is cut to "Perm".
    EXPECT_EQ(strlen(small), 4u);
    EXPECT_EQ(std::string(small), std::string(strerror(EACCES)).substr(0, 4));
    char odd[64];
    STRERROR_R(123456, odd, sizeof odd);                  // unknown numbers still give text
    EXPECT_GT(strlen(odd), 0u);
}

// A private log-file object with its own file.
class LogFileTest : public testing::Test {
protected:
    void SetUp() override { init_log_file(&log_); }
    void TearDown() override
    {
        // Closing writes out what is still buffered, so it has to come before the queue and the
        // lock are destroyed.
        close_log_file(&log_);
        dataq_destroy(&log_.full);
        pthread_mutex_destroy(&log_.lock);
    }
    std::string path() const { return dir_.file("access.log"); }
    std::string contents() const { return read_file(path()); }

    TempDir dir_;
    log_file log_;
};

TEST_F(LogFileTest, UnbufferedWritesAtOnceAndAppends)
{
    {
        int fd = open(path().c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "old\n", 4), 4);
        close(fd);
    }
    EXPECT_EQ(open_log_file(&log_, path().c_str(), 0), 0);
    write_log_file("one\n", &log_);
    // Read while the log is still open and without a flush, so the line must already have reached
    // the file. The old content stays because the file is opened for appending.
    EXPECT_EQ(contents(), "old\none\n");
    // A null text, a null log and an empty text are each ignored.
    write_log_file(nullptr, &log_);
    write_log_file("two\n", nullptr);
    write_log_file("", &log_);
    EXPECT_EQ(contents(), "old\none\n");
}

TEST_F(LogFileTest, NewFileIsCreatedWith0660)
{
    // With a umask of 0 the file gets exactly the mode that was asked for. The mask belongs to the
    // whole process, so it is restored right after the open.
    mode_t old = umask(0);
    open_log_file(&log_, path().c_str(), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(LogFileTest, BufferedHoldsLinesUntilSixteenKilobytesOrClose)
{
    open_log_file(&log_, path().c_str(), 1);
    const std::string line(99, 'b');
    std::string expected;
    int lines = 0;
    // 163 lines of 100 bytes stay below 16384 bytes: nothing is written.
    for (; lines < 163; ++lines) {
        write_log_file((line + "\n").c_str(), &log_);
        expected += line + "\n";
    }
    // Writes only full buffers that are waiting in the queue. The 16300 bytes so far are still in
    // the current buffer, so the file stays empty.
    flush_some_log_file(&log_);
    EXPECT_EQ(contents(), "");
    // The line that reaches 16384 sends the full buffer to the queue.
    for (; lines < 170; ++lines) {
        write_log_file((line + "\n").c_str(), &log_);
        expected += line + "\n";
    }
    // Queuing a full buffer does not write it. That takes the flush below.
    EXPECT_EQ(contents(), "");
    flush_some_log_file(&log_);
    std::string written = contents();
    // The 164th line would bring the buffer to 16400 bytes, over the 16384, so the queued buffer
    // ends at 163 whole lines.
    EXPECT_EQ(written.size(), 163u * 100u);
    EXPECT_EQ(written, expected.substr(0, written.size()));
    // Closing writes the partly filled buffer too, here the last 7 lines or 700 bytes.
    close_log_file(&log_);
    EXPECT_EQ(contents(), expected);
}

TEST_F(LogFileTest, BufferedTextLargerThanABuffer)
{
    open_log_file(&log_, path().c_str(), 1);
    std::string big(40000, 'x');
    write_log_file("head\n", &log_);
    // At 40000 bytes the text cannot fit into one 16384-byte buffer. It must still come out whole
    // and between its neighbours.
    write_log_file(big.c_str(), &log_);
    write_log_file("tail\n", &log_);
    // Unlike flush_some_log_file, this also writes a buffer that is not full.
    flush_log_file(&log_);
    EXPECT_EQ(contents(), "head\n" + big + "tail\n");
}

TEST_F(LogFileTest, SwitchingToUnbufferedKeepsBufferedLines)
{
    open_log_file(&log_, path().c_str(), 1);
    write_log_file("kept\n", &log_);
    // Reopens without closing first. The buffered line has to reach the file before the new mode
    // starts, or "direct" would come ahead of "kept".
    open_log_file(&log_, path().c_str(), 0);
    write_log_file("direct\n", &log_);
    EXPECT_EQ(contents(), "kept\ndirect\n");
}

TEST_F(LogFileTest, ClosedOrUnopenableLogDiscardsQuietly)
{
    write_log_file("never opened\n", &log_);
    flush_log_file(&log_);
    // The directory does not exist, so the open cannot create the file and the descriptor stays at
    // -1.
    open_log_file(&log_, dir_.file("missing/dir/log").c_str(), 1);
    EXPECT_EQ(log_.fd, -1);
    write_log_file("dropped\n", &log_);
    close_log_file(&log_);
    close_log_file(&log_);                                 // closing twice is harmless
}

TEST_F(LogFileTest, ConcurrentWritersLoseNoLineAndTearNone)
{
    open_log_file(&log_, path().c_str(), 1);
    constexpr int kThreads = 8, kLines = 3000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t] {
            char line[64];
            for (int i = 0; i < kLines; ++i) {
                // Each line is 29 bytes, so the 24000 lines make 696000 bytes and fill a buffer
                // more than 40 times while threads are writing.
                snprintf(line, sizeof line, "writer %d line %05d ........\n", t, i);
                write_log_file(line, &log_);
                // Every writer also flushes, so draining the queue races with filling it.
                flush_some_log_file(&log_);
            }
        });
    }
    for (auto &w : writers) w.join();
    close_log_file(&log_);
    std::string text = contents();
    std::vector<int> seen(kThreads, 0);
    size_t start = 0;
    int total = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        ASSERT_NE(nl, std::string::npos);
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(text.c_str() + start, "writer %d line %d ........", &t, &i), 2)
            << text.substr(start, nl - start);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // Counting per writer keeps a line lost by one thread from being hidden by a line repeated
        // by another.
        ++seen[t];
        ++total;
        start = nl + 1;
    }
    EXPECT_EQ(total, kThreads * kLines);
    for (int n : seen) EXPECT_EQ(n, kLines);
}

// Reconfiguration closes and reopens a log while sessions write to it.  A
// writer must never use a descriptor that was closed meanwhile: its number is
// soon given to another file (here the "other" file opened in the gap).
TEST_F(LogFileTest, CloseAndReopenUnderWritersSendNoLineElsewhere)
{
    for (int buffered : {0, 1}) {
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        const std::string other = dir_.file("other");
        open_log_file(&log_, path().c_str(), buffered);
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([this, &stop, &started] {
                // Lines long enough to fill a buffer now and then.
                const std::string line = "a log line " + std::string(2000, '.') + "\n";
                started++;
                while (!stop) {
                    // A line has 2012 bytes, so 8 of them fit into a 16384-byte buffer and the
                    // ninth needs a new one.
                    write_log_file(line.c_str(), &log_);
                    flush_some_log_file(&log_);
                }
            });
        }
        // Waits until all four writers are running, so that the rounds below really overlap with
        // writes.
        while (started.load() < 4) {
        }
        for (int round = 0; round < 500; ++round) {
            close_log_file(&log_);
            // POSIX gives out the lowest free number, so this open is likely to receive the one
            // the log has just released. A writer still using the old number would then put its
            // line into this file.
            int fd = open(other.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
            open_log_file(&log_, path().c_str(), buffered);
        }
        stop = true;
        for (auto &w : writers) w.join();
        close_log_file(&log_);
        EXPECT_EQ("", read_file(other));
        const std::string text = contents();
        EXPECT_FALSE(text.empty());
        // Lines written while the log is closed are dropped, so their number is not known. What
        // did arrive must be a whole multiple of 11 + 2000 + 1 = 2012 bytes, which rules out a
        // partial line.
        EXPECT_EQ(0u, text.size() % (strlen("a log line \n") + 2000));
        // Logs are opened for appending, so without the unlink the second pass would also see the
        // lines of the first.
        unlink(path().c_str());
        unlink(other.c_str());
    }
}

TEST(Xlog, DebugLogBufferedFromManyThreads)
{
    DebugLogCapture log;
    // Reopens the global debug log in buffered mode, so that lines from all four threads meet in
    // shared buffers.
    open_log_file(&debug_log, log.dir().file("debug.log").c_str(), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) my_xlog(LOG_SEVERE, "worker(): step %d\n", i);
        });
    for (auto &th : threads) th.join();
    std::string text = log.text();
    size_t lines = 0;
    // Searching with the ']' counts only messages that directly follow a prefix. Four threads with
    // 500 lines each give 2000.
    for (size_t p = text.find("]worker(): step "); p != std::string::npos;
         p = text.find("]worker(): step ", p + 1))
        ++lines;
    EXPECT_EQ(lines, 2000u);
}

}  // namespace
