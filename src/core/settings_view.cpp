#include "core/settings_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "config/settings.h"
#include "storage/storage.h"
#include "quib/config.h"
#include "quib/log.h"

namespace quib {

ListenSettings listen_settings() {
    ListenSettings s;
    s.http_port = http_port;
    s.icp_port = icp_port;
    s.bind = bind_addr ? bind_addr : "";
    s.have_userid = quib_user != nullptr && quib_user[0] != '\0';
    s.refuse_at = refuse_at;
    s.start_red = start_red;
    return s;
}

LogSettings debug_log_settings() { return {logfile, logfile_buffered != 0}; }
LogSettings access_log_settings() { return {accesslog, accesslog_buffered != 0}; }
std::string pidfile_setting() { return pidfile; }
std::string userid_setting() { return quib_user ? quib_user : ""; }
std::string connect_from_setting() { return connect_from; }
std::string chroot_setting() { return chroot_dir ? chroot_dir : ""; }

void adjust_after_reading() { config_after_reading(); }

int read_config_file(const char *file) { return readconfig(file); }

namespace {

constexpr size_t kMaxComplaint = 4096;

// Runs f with standard error going to an anonymous in-memory file and
// returns what was written there, so the reader's complaint can go to the
// debug log.
template <typename F>
int capture_stderr(F f, std::string &captured) {
    int tmp = memfd_create("quib-config-check", MFD_CLOEXEC);
    if (tmp < 0) return f();
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    if (saved < 0) {
        close(tmp);
        return f();
    }
    dup2(tmp, STDERR_FILENO);
    int rc = f();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    char buf[1024];
    lseek(tmp, 0, SEEK_SET);
    ssize_t n;
    while (captured.size() < kMaxComplaint && (n = read(tmp, buf, sizeof buf)) > 0)
        captured.append(buf, static_cast<size_t>(n));
    close(tmp);
    return rc;
}

}  // namespace

int check_config_file(const char *file, std::string &message) {
    FILE *probe = fopen(file, "r");
    if (!probe) {
        message = std::string("readconfig: ") + file + ": " + strerror(errno) + "\n";
        return -1;
    }
    fclose(probe);
    int rc = capture_stderr([file] { return check_config(file); }, message);
    if (rc != 0 && message.empty()) message = std::string(file) + ": not accepted\n";
    if (!message.empty() && message.back() != '\n') message += '\n';
    return rc;
}

void reset_all_settings() { reset_config(); }

void sort_and_print_networks() {
    sort_networks();
    print_groups();
    print_local_config();
}

void clear_low_mark() { lo_mark_val = 0; }

void lock_config_forever() { pthread_rwlock_wrlock(&config_lock); }

void close_storages_logged() {
    for (storage_st *s = storages; s; s = s->next) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "cleanup(): Locking %s\n", s->path);
        pthread_rwlock_wrlock(&s->lock);  // held until exit
        if (s->flags & STORAGE_READY) close_storage_file(s);
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "cleanup(): Storage %s closed.\n", s->path);
        printf("Storage %s closed\n", s->path);
    }
}

}  // namespace quib
