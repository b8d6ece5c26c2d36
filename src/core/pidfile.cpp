#include "core/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/raii.h"

namespace quib {

namespace {

// The file this process created, kept open for the life of the process.
struct CreatedPidFile {
    std::string path;
    int fd = -1;
};

CreatedPidFile &created() {
    static CreatedPidFile file;
    return file;
}

}  // namespace

int create_pid_file(const char *path, int pid) {
    Fd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640));
    if (!fd.valid()) return -1;
    char text[16];
    int len = snprintf(text, sizeof text, "%-10d", pid);
    if (len <= 0 || pwrite(fd.get(), text, static_cast<size_t>(len), 0) != len) return -1;
    // A longer file left behind by someone else must not keep a tail of
    // digits after ours.
    if (ftruncate(fd.get(), len) != 0) return -1;
    CreatedPidFile &file = created();
    file.path = path;
    file.fd = fd.get();
    return fd.release();
}

void remove_pid_file() {
    CreatedPidFile &file = created();
    if (file.path.empty()) return;
    // A file put in its place since (another server's) stays.  Compared
    // through the descriptor kept open: after the switch to `userid` the
    // file may no longer be readable by path.
    struct stat ours, named;
    if (file.fd < 0 || fstat(file.fd, &ours) != 0 || lstat(file.path.c_str(), &named) != 0 ||
        ours.st_dev != named.st_dev || ours.st_ino != named.st_ino)
        return;
    unlink(file.path.c_str());
    file.path.clear();
}

}  // namespace quib
