/*
 * Loads a whole file into a string, block by block until read() reports the end, retrying
 * interrupted reads and returning other failures as errno values.
 */
#include "config/file_text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/raii.h"

namespace quib::config {

int read_file_text(const std::string &path, std::string *out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // Cleared only after the checks, so a failed open leaves the caller's text alone.
    out->clear();
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

}  // namespace quib::config
