// Test helpers for the storages: a storage file in a private temporary
// directory, and the real storage index (the berkeley_db plug-in of this
// build) with its database in another.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "debug_log_capture.h"
#include "modules/hooks.h"
#include "modules/loader.h"
#include "modules/registry.h"
#include "storage/storage.h"
#include "util/cycle_state.h"
#include "util/abi_records.h"
#include "util/raii.h"

namespace quib_test {

// One configured storage over a file in a temporary directory; it is the
// only entry of `storages` while the object lives.
class TestStorage {
public:
    explicit TestStorage(int size, int offset = 0) {
        rec_.path = path_.data();
        std::strncpy(path_.data(), tmp_.file("storage").c_str(), path_.size() - 1);
        rec_.size = size;
        rec_.offset = offset;
        rec_.fd = -1;
        pthread_rwlock_init(&rec_.lock, nullptr);
        quib::mark_record_live(&rec_);  // as the configuration reader makes them
        storages = &rec_;
    }
    ~TestStorage() {
        {
            quib::WriteGuard g(rec_.lock);
            close_storage_file(&rec_);
        }
        pthread_rwlock_destroy(&rec_.lock);
        quib::mark_record_dead(&rec_);
        storages = nullptr;
    }
    storage_st *s() { return &rec_; }
    std::string file() const { return path_.data(); }
    // Formats and brings the storage up as the start-up would with -s.
    bool ready() {
        testing::internal::CaptureStdout();
        do_format_storages();
        testing::internal::GetCapturedStdout();
        rec_.flags = STORAGE_CHECKED;
        init_storage(&rec_);
        return rec_.flags == STORAGE_READY;
    }
    std::vector<unsigned char> bytes() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write_at(off_t pos, const void *data, size_t len) {
        const int fd = ::open(file().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, data, len, pos), static_cast<ssize_t>(len));
        ::close(fd);
    }
private:
    TempDir tmp_;
    std::array<char, 256> path_{};
    storage_st rec_{};
};

inline std::string built_module() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "modules" /
            "qbdbberk.so").string();
}

// The berkeley_db plug-in loaded from a private modules directory with its
// database in a temporary home.
class Index {
public:
    Index() {
        std::filesystem::create_directory(tmp_.file("modules"));
        std::filesystem::permissions(tmp_.file("modules"), std::filesystem::perms(0755));
        std::filesystem::copy_file(built_module(), tmp_.file("modules/qbdbberk.so"));
        std::filesystem::permissions(tmp_.file("modules/qbdbberk.so"), std::filesystem::perms(0755));
        quib::modules::forget_loaded_modules();
        testing::internal::CaptureStdout();
        quib::modules::load_modules_from(tmp_.file("modules").c_str());
        mod_ = quib::modules::module_list(MODULE_DB_API);
        if (mod_) {
            mod_->mod_config_beg(0);
            config(("dbhome " + tmp_.file("db")).c_str());
            config("dbname index.db");
        }
        open_ = mod_ && db_mod_open() == 1;
        testing::internal::GetCapturedStdout();
        quib::cycle.storage_index_open.store(open_);
    }
    ~Index() {
        testing::internal::CaptureStdout();
        db_mod_close();
        testing::internal::GetCapturedStdout();
        quib::cycle.storage_index_open.store(false);
        quib::modules::forget_loaded_modules();
    }
    void config(const char *line) {
        std::string l(line);
        mod_->mod_config(l.data(), 0);
    }
    bool open() const { return open_; }
    int put(const std::string &key, const void *data, size_t len) {
        db_api_arg k{const_cast<char *>(key.data()), static_cast<int>(key.size()), 0};
        db_api_arg v{const_cast<void *>(data), static_cast<int>(len), 0};
        return db_mod_put(&k, &v, nullptr);
    }
    int get(const std::string &key, std::string *out = nullptr) {
        db_api_arg k{const_cast<char *>(key.data()), static_cast<int>(key.size()), 0};
        db_api_arg v{};
        const int rc = db_mod_get(&k, &v);
        if (rc == 0 && out) out->assign(static_cast<char *>(v.data), static_cast<size_t>(v.size));
        free(v.data);
        return rc;
    }
    std::vector<std::string> keys() {
        std::vector<std::string> all;
        void *c = db_mod_cursor_open(0);
        for (;;) {
            db_api_arg k{}, v{};
            if (db_mod_cursor_get(c, &k, &v) != 0) break;
            all.emplace_back(static_cast<char *>(k.data), static_cast<size_t>(k.size));
            free(k.data);
            free(v.data);
        }
        db_mod_cursor_close(c);
        return all;
    }
private:
    TempDir tmp_;
    module_common *mod_ = nullptr;
    bool open_ = false;
};

}  // namespace quib_test
