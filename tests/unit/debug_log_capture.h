// Test helpers: a private temporary directory and the debug log sent to a
// file in it, so that tests can read what the code logged.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quib/log.h"

namespace quib_test {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/quib-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Points the debug log at a fresh unbuffered file for the life of the object
// and restores the verbosity mask afterwards.
class DebugLogCapture {
public:
    explicit DebugLogCapture(uint32_t mask = DEFAULT_VERBOSITY) : saved_mask_(verbosity_level)
    {
        static bool initialised = [] { init_log_file(&debug_log); return true; }();
        (void)initialised;
        verbosity_level = mask;
        open_log_file(&debug_log, dir_.file("debug.log").c_str(), 0);
    }
    ~DebugLogCapture()
    {
        close_log_file(&debug_log);
        verbosity_level = saved_mask_;
    }
    std::string text() const
    {
        flush_log_file(&debug_log);
        return read_file(dir_.file("debug.log"));
    }
    const TempDir &dir() const { return dir_; }
private:
    TempDir dir_;
    uint32_t saved_mask_;
};

}  // namespace quib_test
