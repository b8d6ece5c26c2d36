// Shared helpers of the configuration tests: configuration files in a
// private temporary directory, and readings with captured output.
#pragma once

// The ACL records carry the PCRE2 POSIX wrapper's regex_t, which cannot
// share a translation unit with <regex.h>: keep GoogleTest from including it.
#ifndef GTEST_HAS_POSIX_RE
#define GTEST_HAS_POSIX_RE 0
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/configuration.h"
#include "quib/log.h"

namespace cfgtest {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quib-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        verbose_startup = 1;
        reset_config();
    }
    void TearDown() override {
        reset_config();
        verbose_startup = 0;
        std::filesystem::remove_all(dir_);
    }

    std::string write(const std::string &name, const std::string &text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Reads `text` as the configuration file; captures both streams.
    int read(const std::string &text) {
        const std::string path = write("quib.cfg", text);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int rc = readconfig(path.c_str());
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        return rc;
    }
    int check(const std::string &text) {
        const std::string path = write("quib.cfg", text);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int rc = check_config(path.c_str());
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        return rc;
    }
    bool printed(const std::string &s) const { return out_.find(s) != std::string::npos; }

    // Each case reads one statement alone: {text, setting it stores, value,
    // the verbose echo or nullptr}.
    template <typename Case, size_t N> void expect_each_stored(const Case (&cases)[N]) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.text);
            reset_config();
            ASSERT_EQ(read(std::string(c.text) + "\n"), 0) << err_;
            EXPECT_EQ(*c.setting, c.value);
            if (c.echo) {
                EXPECT_TRUE(printed(c.echo)) << out_;
            }
        }
    }

    std::string dir_, out_, err_;
};

}  // namespace cfgtest
