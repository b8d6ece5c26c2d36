// Loading and reloading the error-page template file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "err_template.h"
#include "temp_dir.h"

namespace {

// Runs errmod::TemplateStore against real files in a temporary directory. A test gives the store a
// path, calls reload() with a made-up clock value and then looks at text() and, in the first test,
// loaded_at(). write() sets the file's modification time explicitly, so the age comparison doesn't
// depend on how fast the test runs.
class ErrTemplate : public ::testing::Test {
protected:
    quib_test::TempDir tmp_{"err_template_test"};
    void SetUp() override {
        ASSERT_TRUE(tmp_.valid());
        dir_ = tmp_.path();
        path_ = dir_ + "/page.html";
    }
    // Writes the file with the given modification time.
    void write(const std::string &text, time_t mtime) {
        // The stream is a temporary, closed at the end of this statement. The bytes are on the
        // file before utimes() runs, so no later flush can replace the chosen time.
        std::ofstream(path_, std::ios::trunc) << text;
        timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimes(path_.c_str(), times), 0);
    }
    std::string dir_, path_;
};

TEST_F(ErrTemplate, LoadsAndReloadsOnlyWhenNewer) {
    errmod::TemplateStore store;
    write("first %d", 1000);
    store.set_path(path_);
    store.reload(50);
    ASSERT_TRUE(store.text());
    EXPECT_EQ(*store.text(), "first %d");
    EXPECT_EQ(store.loaded_at(), 50);

    // The content differs but the time is still 1000, so the old text and the load time of 50 must
    // both stay.
    write("same age", 1000);
    store.reload(60);
    EXPECT_EQ(*store.text(), "first %d");
    EXPECT_EQ(store.loaded_at(), 50);

    write("second", 2000);
    store.reload(70);
    EXPECT_EQ(*store.text(), "second");
    EXPECT_EQ(store.loaded_at(), 70);
}

TEST_F(ErrTemplate, MissingFileKeepsNoTemplate) {
    errmod::TemplateStore store;
    store.set_path(dir_ + "/absent.html");
    store.reload(10);
    EXPECT_FALSE(store.text());
    store.reset();
    store.reload(10);  // no path: nothing to do
    EXPECT_FALSE(store.text());
}

TEST_F(ErrTemplate, UnreadableAtReloadDropsTheTemplate) {
    errmod::TemplateStore store;
    write("page", 1000);
    store.set_path(path_);
    store.reload(1);
    ASSERT_TRUE(store.text());
    // A directory in its place is newer but cannot be read.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    // 3000 is later than the 1000 of the page already loaded, so the store tries to read again
    // instead of keeping its text.
    timeval times[2] = {{3000, 0}, {3000, 0}};
    ASSERT_EQ(utimes(path_.c_str(), times), 0);
    store.reload(2);
    EXPECT_FALSE(store.text());
}

TEST_F(ErrTemplate, EmptyFileLoadsAsEmptyText) {
    errmod::TemplateStore store;
    write("", 1000);
    store.set_path(path_);
    store.reload(1);
    // An empty template still counts as loaded: text() is set and holds no characters, unlike the
    // missing file's unset text().
    ASSERT_TRUE(store.text());
    EXPECT_TRUE(store.text()->empty());
}

}  // namespace
