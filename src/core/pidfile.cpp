#include "core/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/raii.h"

namespace quib {

namespace {
std::string created_path;
int created_pid = 0;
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
    created_path = path;
    created_pid = pid;
    return fd.release();
}

void remove_pid_file() {
    if (created_path.empty()) return;
    // A file put in its place since (another server's) stays.
    Fd fd(open(created_path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (!fd.valid() || read(fd.get(), text, sizeof text - 1) <= 0 || atoi(text) != created_pid)
        return;
    unlink(created_path.c_str());
    created_path.clear();
}

}  // namespace quib
