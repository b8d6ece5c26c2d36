// The configuration cycle's reading: the text a check accepted is the text
// the reading then acts on.
#include "config_test_util.h"
#include "core/settings_view.h"

using cfgtest::ConfigTest;

TEST_F(ConfigTest, TheReadingActsOnTheTextTheCheckAccepted) {
    const std::string path = write("quib.cfg", "http_port 1111\n");
    std::string complaint;
    ASSERT_EQ(quib::check_config_file(path.c_str(), complaint), 0) << complaint;
    // The file changes between the check and the reading (an editor that
    // truncates and writes): the reading still gets what was checked.
    write("quib.cfg", "http_port oops\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(quib::read_config_file(path.c_str()), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(quib::building().http_port, 1111);

    // Without a check before it, the reading takes the file as it is now.
    reset_config();
    ::testing::internal::CaptureStderr();
    EXPECT_NE(quib::read_config_file(path.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), path + ":1: error on \"oops\"\n");
    // A refused check leaves nothing for the reading to act on.
    EXPECT_NE(quib::check_config_file(path.c_str(), complaint), 0);
    EXPECT_EQ(complaint, path + ":1: error on \"oops\"\n");
    write("quib.cfg", "http_port 2222\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(quib::read_config_file(path.c_str()), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(quib::building().http_port, 2222);
}
