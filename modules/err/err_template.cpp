/*
 * Keeps the text of one template file in memory and replaces it when the file on disk has a later
 * modification time. reload records the new text and time only after a complete read, so a load
 * that failed is tried again at the next call. It takes no lock, so callers must keep reload and
 * reset apart from readers of the text.
 */
#include "err_template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quib/log.h"

namespace errmod {

namespace {

// Closes the descriptor when the read is done.
class FileFd {
public:
    explicit FileFd(int fd) : fd_(fd) {}
    ~FileFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileFd(const FileFd &) = delete;
    FileFd &operator=(const FileFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads exactly size bytes; false on an error or a short read.
bool read_whole(int fd, std::string &out, size_t size) {
    out.resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early, having shrunk since stat gave its size.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void TemplateStore::reset() {
    path_.clear();
    text_.reset();
    mtime_ = 0;
    loaded_at_ = 0;
}

void TemplateStore::reload(time_t now) {
    if (path_.empty()) return;
    struct stat st {};
    // After reset mtime_ is 0, so a file with a time above 0 counts as newer.
    if (::stat(path_.c_str(), &st) != 0 || st.st_mtime <= mtime_) return;
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "reload_template(): Loading template from `%s'.\n",
            path_.c_str());
    text_.reset();
    FileFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        verb_printf("reload_template(): Open(%s) failed: %m\n", path_.c_str());
        return;
    }
    std::string text;
    if (!read_whole(fd.get(), text, static_cast<size_t>(st.st_size))) {
        verb_printf("reload_template(): Read failed: %m\n");
        return;
    }
    text_ = std::move(text);
    mtime_ = st.st_mtime;
    loaded_at_ = now;
}

}  // namespace errmod
