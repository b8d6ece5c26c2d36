#include "core/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "util/raii.h"

namespace quib {

int create_pid_file(const char *path, int pid) {
    Fd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640));
    if (!fd.valid()) return -1;
    char text[16];
    int len = snprintf(text, sizeof text, "%-10d", pid);
    if (len <= 0 || pwrite(fd.get(), text, static_cast<size_t>(len), 0) != len) return -1;
    // A longer file left behind by someone else must not keep a tail of
    // digits after ours.
    if (ftruncate(fd.get(), len) != 0) return -1;
    return fd.release();
}

}  // namespace quib
