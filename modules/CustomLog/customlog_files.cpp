/*
 * Appends log lines to a file, directly or through a memory buffer. set_buffered() comes before
 * open(), which allocates the buffer; write_line() fills it, and flush() or the destructor writes
 * it out. One mutex guards descriptor and buffer, and flush_locked() and write_all() rely on their
 * caller holding it.
 */
#include "customlog_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "quib/log.h"

namespace customlog {

LogFile::~LogFile() {
    // Must precede close(): without a descriptor flush_locked() writes nothing.
    flush();
    close();
}

void LogFile::set_buffered(int size) {
    std::lock_guard guard(lock_);
    buffered_ = true;
    bufsize_ = size;
    // Bytes not yet flushed are discarded along with the old buffer.
    used_ = 0;
    buffer_.reset();
}

bool LogFile::open() {
    std::lock_guard guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd_ < 0) {
        my_xlog(LOG_SEVERE, "mod_run(): custom_log: fopen(%s): %m\n", path_.c_str());
        return false;
    }
    // A buffer that survives a reopen keeps its pending bytes, which then go to the newly opened
    // file.
    if (buffered_ && !buffer_) {
        // Without memory the file is written line by line.
        buffer_.reset(new (std::nothrow) char[static_cast<size_t>(bufsize_)]);
        used_ = 0;
    }
    return true;
}

void LogFile::give_to(uid_t uid, gid_t gid) {
    std::lock_guard guard(lock_);
    if (fd_ >= 0 && fchown(fd_, uid, gid) != 0)
        my_xlog(LOG_SEVERE, "mod_run(): custom_log: fchown(%s): %m\n", path_.c_str());
}

void LogFile::close() {
    std::lock_guard guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool LogFile::is_open() const {
    std::lock_guard guard(lock_);
    return fd_ >= 0;
}

void LogFile::write_all(const char *data, size_t len) {
    // A failed write loses the line; the request it logs is already served.
    while (len > 0 && fd_ >= 0) {
        const ssize_t n = ::write(fd_, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // write() may take only part of the data; the loop continues with the rest.
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void LogFile::flush_locked() {
    if (!buffer_ || used_ == 0 || fd_ < 0) return;
    write_all(buffer_.get(), used_);
    used_ = 0;
}

void LogFile::flush() {
    std::lock_guard guard(lock_);
    flush_locked();
}

void LogFile::write_line(std::string_view line) {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    if (!buffer_) {
        std::string out;
        out.reserve(line.size() + 1);
        out.append(line);
        out += '\n';
        // Line and newline are joined first so that they go out in one write() call.
        write_all(out.data(), out.size());
        return;
    }
    const size_t size = static_cast<size_t>(bufsize_);
    // Flushes once the line would fill the buffer: with size 256 and 200 used, a 55-byte line plus
    // newline reaches 256, so the 200 go out first.
    if (line.size() + used_ + 1 >= size) flush_locked();
    if (line.size() + 1 > size - used_) {  // cannot happen with the minimum size
        write_all(line.data(), line.size());
        write_all("\n", 1);
        return;
    }
    std::memcpy(buffer_.get() + used_, line.data(), line.size());
    used_ += line.size();
    buffer_[used_++] = '\n';
}

}  // namespace customlog
