// Log rotation.  The log's descriptor number never closes while writers may
// hold it: the new file is opened first and put in its place with dup2(), so
// a line written during the rotation lands in the old or the new file, never
// in a closed (or reused) descriptor.
#include "log/rotate.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/settings.h"
#include "log/access_log.h"
#include "quib/config.h"
#include "util/raii.h"
#include "config/current.h"
#include "util/atomic_field.h"

namespace quib {
namespace {

std::string numbered(const char *path, int i) { return std::string(path) + "." + std::to_string(i); }

// A failure met while the log's lock is held is reported only after the lock
// is released: the report goes to the debug log, which may be the very log
// being rotated, and its writer would wait for that lock for ever.
struct ReopenFailure {
    std::string call;  // "open(<path>)" or "dup3()"
    int err = 0;
};
thread_local ReopenFailure pending_failure;

void report_pending_failure() {
    if (pending_failure.err == 0) return;
    errno = pending_failure.err;
    my_xlog(LOG_SEVERE, "rotate_file(): %s: %m\n", pending_failure.call.c_str());
    pending_failure = {};
}

// Puts a fresh descriptor of `path` in the place of the log's descriptor.
void reopen_in_place(const char *path, log_file *log) {
    int fresh = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fresh < 0) {
        // Keep writing to the old file rather than losing lines.
        pending_failure = {"open(" + std::string(path) + ")", errno};
        return;
    }
    int old = quib::load_relaxed(log->fd);
    if (old < 0) {
        quib::store_relaxed(log->fd, fresh);
        return;
    }
    if (dup3(fresh, old, O_CLOEXEC) < 0) {
        pending_failure = {"dup3()", errno};
        ::close(old);
        quib::store_relaxed(log->fd, fresh);
        return;
    }
    ::close(fresh);
}

// Rotates one log with its count when it is an open regular file.
void rotate_one(log_file &log, const char *path, int n) {
    flush_log_file(&log);
    {
        MutexGuard guard(log.lock);
        struct stat st;
        if (log.fd >= 0 && path[0] && fstat(log.fd, &st) == 0 && S_ISREG(st.st_mode))
            rotate_file(path, &log, n);
    }
    report_pending_failure();
}

// The size check of one log by the rotator thread.
void check_size(log_file &log, const char *path, int n, int size_limit) {
    const int fd = quib::load_relaxed(log.fd);
    if (n == 0 || fd < 0) return;
    struct stat st {};
    int r = fstat(fd, &st);
    long long end = r == 0 ? static_cast<long long>(st.st_size) : -1;
    if (r == 0 && S_ISREG(st.st_mode) && size_limit != 0 && end > size_limit) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG,
                "rotate_logs(): r: %d, statb.st_mode: %x, log_size: %d, ftell: %lld\n", r,
                static_cast<unsigned>(st.st_mode), size_limit, end);
        rotate_one(log, path, n);
        return;
    }
    my_xlog(LOG_INFO | LOG_DBG, "rotate_logs(): r: %d, statb.st_mode: %x, log_size: %d, ftell: %lld\n",
            r, static_cast<unsigned>(st.st_mode), size_limit, end);
    my_xlog(LOG_INFO | LOG_DBG, "rotate_logs(): No need to rotate %s\n", path);
}

// The rotator thread's record: its sleep between rounds and the request to
// stop that cuts it short.
struct Rotator {
    Mutex lock{LockRank::rotator};
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    bool stop = false;  // under lock
};
constinit Rotator rotator;

// Waits up to `seconds`; false once the rotator is asked to stop.
bool wait_next_round(int seconds) {
    MutexGuard guard(rotator.lock);
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    while (!rotator.stop)
        if (pthread_cond_timedwait(&rotator.wake, &rotator.lock.native(), &until) == ETIMEDOUT) break;
    return !rotator.stop;
}

}  // namespace

void rotate_logs_once() {
    ReadGuard config(config_lock);
    const Configuration &c = cfg();
    check_size(debug_log, c.logfile, c.logfile_num, c.logfile_size);
    check_size(access_log, c.accesslog, c.accesslog_num, c.accesslog_size);
}

}  // namespace quib

extern "C" void rotate_file(const char *path, log_file *log, int n) {
    if (!path || !log) return;
    if (n > 0) {
        // Failures are ignored: a missing older file simply is not moved.
        for (int i = n - 1; i >= 1; --i)
            rename(quib::numbered(path, i - 1).c_str(), quib::numbered(path, i).c_str());
        rename(path, quib::numbered(path, 0).c_str());
    }
    quib::reopen_in_place(path, log);
}

extern "C" void rotate_logfile(void) {
    const quib::Configuration &c = quib::cfg();
    quib::rotate_one(debug_log, c.logfile, c.logfile_num);
}

extern "C" void rotate_accesslog(void) {
    const quib::Configuration &c = quib::cfg();
    quib::rotate_one(access_log, c.accesslog, c.accesslog_num);
}

extern "C" void rotate_logs_now(void) {
    quib::ReadGuard config(config_lock);
    rotate_logfile();
    rotate_accesslog();
}

extern "C" void *rotate_logs_thread(void *) {
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "Log rotator started.\n");
    try {
        do quib::rotate_logs_once();
        while (quib::wait_next_round(30));
    } catch (...) {
        my_xlog(LOG_SEVERE, "rotate_logs(): unexpected failure, rotator stopped.\n");
    }
    return nullptr;
}

extern "C" void stop_rotate_logs(void) {
    quib::Rotator &r = quib::rotator;
    quib::MutexGuard guard(r.lock);
    r.stop = true;
    pthread_cond_broadcast(&r.wake);
}
