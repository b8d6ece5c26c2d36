// The lines of a CustomLog section and the files they describe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "customlog_config.h"
#include "customlog_files.h"
#include "temp_dir.h"

namespace {

using customlog::ConfigLine;
using customlog::parse_config_line;

// Keywords match in either case and after leading blanks. A path keeps its inner blanks but loses
// trailing ones, so "/tmp/a b " becomes "/tmp/a b". A bare "path" is still a Path line with empty
// text, whereas "format" without a value counts as Other.
TEST(CustomLogConfig, Keywords) {
    struct Case {
        const char *line;
        ConfigLine::Kind kind;
        const char *text;
    } cases[] = {
        {"path /var/log/custom.log", ConfigLine::Path, "/var/log/custom.log"},
        {"  PATH\t/tmp/a b ", ConfigLine::Path, "/tmp/a b"},
        {"path", ConfigLine::Path, ""},
        {"Format \"%h %l\"", ConfigLine::Format, "%h %l"},
        {"format", ConfigLine::Other, ""},
        {"format   ", ConfigLine::Other, ""},
        {"# a comment", ConfigLine::Other, ""},
        {"rotate daily", ConfigLine::Other, ""},
    };
    for (const auto &c : cases) {
        const ConfigLine parsed = parse_config_line(c.line);
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        EXPECT_EQ(parsed.text, c.text) << c.line;
    }
}

// The format runs from after its first character to the next unescaped double quote, or to the end
// of the line if there is none. A backslash makes the following quote or backslash literal, and
// text after the closing quote is dropped.
TEST(CustomLogConfig, FormatQuoting) {
    struct Case {
        const char *line;
        const char *format;
    } cases[] = {
        {R"(format "%h %l %u [%t] \"%r\" %s %b")", R"(%h %l %u [%t] "%r" %s %b)"},
        {R"(format "unterminated %h)", "unterminated %h"},
        {R"(format "a" trailing)", "a"},
        {R"(format "back\\slash")", R"(back\slash)"},
        {R"(format 'x')", "x'"},   // the first character is passed over, whatever it is
        {R"(format "")", ""},
    };
    for (const auto &c : cases) {
        const ConfigLine parsed = parse_config_line(c.line);
        EXPECT_EQ(parsed.kind, ConfigLine::Format) << c.line;
        EXPECT_EQ(parsed.text, c.format) << c.line;
    }
    // 300 characters exceed the limit, so the text is cut to kMaxFormat and the line is still
    // accepted.
    const std::string long_line = "format \"" + std::string(300, 'f') + "\"";
    EXPECT_EQ(parse_config_line(long_line).text, std::string(customlog::kMaxFormat, 'f'));
}

// A missing, zero, negative or non-numeric size falls back to 64000. A positive one is kept within
// bounds: 10 rises to kMinBufferSize, and a number too large for an int becomes 2147483647.
TEST(CustomLogConfig, BufferSize) {
    struct Case {
        const char *line;
        int size;
    } cases[] = {
        {"buffered", 64000},
        {"buffered 0", 64000},
        {"buffered -5", 64000},
        {"buffered 8192", 8192},
        {"BUFFERED\t100000", 100000},
        {"buffered 10", customlog::kMinBufferSize},
        {"buffered junk", 64000},
        {"buffered 99999999999999999999", 2147483647},
    };
    for (const auto &c : cases) {
        const ConfigLine parsed = parse_config_line(c.line);
        EXPECT_EQ(parsed.kind, ConfigLine::Buffered) << c.line;
        EXPECT_EQ(parsed.size, c.size) << c.line;
    }
}

class CustomLogFile : public ::testing::Test {
protected:
    quib_test::TempDir tmp_{"customlog_test"};
    void SetUp() override {
        ASSERT_TRUE(tmp_.valid());
        dir_ = tmp_.path();
    }
    // Reads through a stream of its own, so it sees what has reached the file and not what a
    // LogFile still holds in memory. A file that cannot be opened also gives an empty string.
    std::string contents(const std::string &path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

TEST_F(CustomLogFile, UnbufferedLinesAppendAtOnceWithMode0640) {
    const std::string path = dir_ + "/plain.log";
    {
        // The temporary stream closes at the end of this statement, so "old" is on disk before the
        // log opens the file.
        std::ofstream(path) << "old\n";
        chmod(path.c_str(), 0600);
    }
    customlog::LogFile file(path);
    ASSERT_TRUE(file.open());
    file.write_line("one");
    file.write_line("two");
    // There is no flush or close before this read: without a buffer, write_line has to reach the
    // file by itself, after the existing text.
    EXPECT_EQ(contents(path), "old\none\ntwo\n");

    const std::string fresh = dir_ + "/fresh.log";
    customlog::LogFile created(fresh);
    ASSERT_TRUE(created.open());
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CustomLogFile, BufferedLinesWaitUntilTheBufferFills) {
    const std::string path = dir_ + "/buffered.log";
    customlog::LogFile file(path);
    file.set_buffered(256);
    ASSERT_TRUE(file.open());
    const std::string line(100, 'l');
    file.write_line(line);   // 101 bytes held
    file.write_line(line);   // 202 held
    EXPECT_EQ(contents(path), "");
    file.write_line(line);   // 202 + 101 reaches 256: the first two go out
    EXPECT_EQ(contents(path), line + "\n" + line + "\n");
    // The third line stayed behind in the emptied buffer; flush writes it without waiting for 256
    // bytes.
    file.flush();
    EXPECT_EQ(contents(path), line + "\n" + line + "\n" + line + "\n");
}

// Closing keeps the pending lines in memory. The first line is buffered while the old file is
// open, but it is written after the reopen, so it lands in the new file together with the second
// one.
TEST_F(CustomLogFile, BufferedLinesSurviveAReopenAndReachTheNewFile) {
    const std::string path = dir_ + "/rotated.log";
    // Held by pointer so that the test can destroy the entry, and with it flush the buffer, before
    // reading the files.
    auto file = std::make_unique<customlog::LogFile>(path);
    file->set_buffered(64000);
    ASSERT_TRUE(file->open());
    file->write_line("before rotation");
    // Renaming comes before the reopen; otherwise open would find the old file at this path and
    // append to it.
    std::filesystem::rename(path, path + ".0");
    file->close();
    ASSERT_TRUE(file->open());
    file->write_line("after rotation");
    file.reset();  // releasing the entry writes its buffer out
    EXPECT_EQ(contents(path + ".0"), "");
    EXPECT_EQ(contents(path), "before rotation\nafter rotation\n");
}

TEST_F(CustomLogFile, SymbolicLinksAreNotFollowed) {
    const std::string target = dir_ + "/target";
    const std::string link = dir_ + "/link.log";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    customlog::LogFile file(link);
    EXPECT_FALSE(file.open());
    EXPECT_FALSE(file.is_open());
    // Writing after a failed open drops the line; the link's target must keep its old text.
    file.write_line("lost");
    EXPECT_EQ(contents(target), "keep\n");
}

TEST_F(CustomLogFile, EmptyPathFailsToOpen) {
    customlog::LogFile file("");
    EXPECT_FALSE(file.open());
}

}  // namespace
