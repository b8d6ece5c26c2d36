// A fresh directory under /tmp for one test, removed with all it holds when
// the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quib_test {

class TempDir {
public:
    explicit TempDir(const char *prefix) {
        std::string name = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(name.data())) path_ = name;
    }
    ~TempDir() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace quib_test
