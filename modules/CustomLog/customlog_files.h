// One file of the custom access log: its path, line format, descriptor and
// optional memory buffer.
#pragma once

#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <string_view>

namespace customlog {

class LogFile {
public:
    explicit LogFile(std::string path) : path_(std::move(path)) {}
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    const std::string &path() const { return path_; }
    const std::string &format() const { return format_; }
    bool has_format() const { return has_format_; }
    void set_format(std::string format) {
        format_ = std::move(format);
        has_format_ = true;
    }
    // Makes the file buffered with a buffer of size bytes (allocated by open()).
    void set_buffered(int size);
    bool buffered() const { return buffered_; }
    int buffer_size() const { return bufsize_; }

    // (Re)opens the path for appending, created with mode 0640 when missing
    // and never through a symbolic link.  A buffered file gets its buffer
    // here; lines already buffered are kept.  Logs and returns false on
    // failure; the file then writes nothing.
    bool open();
    // Makes the open file belong to uid/gid (the server's run-as user).
    void give_to(uid_t uid, gid_t gid);
    // Closes the descriptor; buffered lines stay for the next open file.
    void close();
    bool is_open() const;

    // Writes one line (its newline is added): at once, or through the buffer.
    // Safe from many threads: lines never interleave.
    void write_line(std::string_view line);
    // Writes out the buffered lines.
    void flush();

private:
    void flush_locked();
    void write_all(const char *data, size_t len);

    mutable std::mutex lock_;
    std::string path_;
    std::string format_;
    bool has_format_ = false;
    bool buffered_ = false;
    int bufsize_ = 0;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    int fd_ = -1;
};

}  // namespace customlog
