/*
 * Splits the process in two over a pipe: the parent blocks in wait_for_child() while the child
 * goes on as the server. One byte from notify_ready() ends the parent with 0. End of file without
 * that byte means the child ended first, and the parent reports its status.
 */
#include "core/detach.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quib {

namespace {

// The pipe to the parent that waits for the ready line; -1 when there is
// none or it was told.  The detach's only state.
int ready_fd = -1;

void to_dev_null(int fd) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, fd);
    if (null != fd) close(null);
}

[[noreturn]] void wait_for_child(pid_t child, int from_child) {
    char byte;
    ssize_t n;
    do {
        n = read(from_child, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) _exit(0);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 0 before the ready byte still counts as a failure: 0 becomes 1, while 3 stays
    // 3.
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status) ? WEXITSTATUS(status) : 1);
    _exit(1);
}

}  // namespace

void detach_from_terminal() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        perror("quib: pipe");
        exit(1);
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        perror("quib: fork");
        exit(1);
    }
    if (child > 0) {
        // While the parent held its own write end open, read() would never report end of file
        // after the child's death.
        close(p[1]);
        wait_for_child(child, p[0]);
    }
    close(p[0]);
    ready_fd = p[1];
    setsid();
    to_dev_null(STDIN_FILENO);
}

void notify_ready() {
    if (ready_fd < 0) return;
    fflush(stdout);
    fflush(stderr);
    to_dev_null(STDIN_FILENO);
    to_dev_null(STDOUT_FILENO);
    to_dev_null(STDERR_FILENO);
    const char byte = 1;
    while (write(ready_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready_fd);
    ready_fd = -1;
}

}  // namespace quib
