// Socket reads and writes that give up after a time-out, and sleeps.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "util/clock.h"
#include "quib/log.h"

namespace {

// Seconds to poll milliseconds, without overflow; negative means no wait.
int to_msec(long long sec)
{
    if (sec <= 0) return 0;
    if (sec > INT_MAX / 1000) return INT_MAX;
    return static_cast<int>(sec * 1000);
}

}  // namespace

extern "C" int readt(int so, char *buf, int len, int timeout)
{
    if (so < 0 || len <= 0 || !buf) return 0;
    struct pollfd pfd = {so, POLLIN, 0};
    int rc = poll(&pfd, 1, to_msec(timeout));
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return -2;
    if (!(pfd.revents & POLLIN)) {
        // Error or hang-up with nothing left to read.
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return 0;
        return -1;
    }
    ssize_t got = recv(so, buf, static_cast<size_t>(len), 0);
    if (got == 0)
        my_xlog(LOG_INFO | LOG_DBG, "readt(): got: %d, tmo: %d, to_read: %d\n", 0, timeout, len);
    return static_cast<int>(got);
}

extern "C" int writet(int so, const char *buf, int len, int timeout)
{
    if (so < 0) return -1;
    if (len <= 0) return 0;
    if (!buf) return -1;
    const time_t start = quib::clock_now();
    int sent = 0;
    // The send is tried first: a socket nearly always has room, and a poll
    // before each send would double the system calls of every answer.  Only
    // a send that finds no room waits for some.
    bool wait_first = false;
    while (sent < len) {
        long long elapsed = static_cast<long long>(quib::clock_now() - start);
        if (elapsed > timeout) return -1;
        if (wait_first) {
            struct pollfd pfd = {so, POLLOUT, 0};
            int rc = poll(&pfd, 1, to_msec(timeout - elapsed));
            if (rc <= 0) return -1;
            if (!(pfd.revents & POLLOUT) || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
        }
        // MSG_DONTWAIT keeps the deadline even on a blocking socket;
        // MSG_NOSIGNAL: a peer that went away must not kill the process.
        ssize_t n = send(so, buf + sent, static_cast<size_t>(len - sent),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            wait_first = true;                  // no room: wait for some
            continue;
        }
        if (n <= 0) return static_cast<int>(n);
        sent += static_cast<int>(n);
        wait_first = sent < len;                // a short send: the buffer is full
    }
    return sent;
}

extern "C" int writet_str(int so, const char *text)
{
    if (so < 0 || !text) return 0;
    size_t len = strlen(text);
    if (len > static_cast<size_t>(INT_MAX)) return -1;
    return writet(so, text, static_cast<int>(len), 300);
}

extern "C" int wait_readable(int so, int msec)
{
    if (so < 0) return 0;
    struct pollfd pfd = {so, POLLIN, 0};
    int rc = poll(&pfd, 1, msec < 0 ? 0 : msec);
    return rc > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

extern "C" void my_sleep(int sec)
{
    poll(nullptr, 0, to_msec(sec));
}

extern "C" void my_msleep(int msec)
{
    poll(nullptr, 0, msec < 0 ? 0 : msec);
}
