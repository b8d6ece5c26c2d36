#include "control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "locks.h"
#include "quib/log.h"

namespace qbctl {

namespace {

constexpr int kBacklog = 5;

// The socket file created last, removed at exit.  Plain data with a static
// initialiser, so nothing of it is torn down before the exit handler runs.
struct CreatedFile {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool            present = false;
    char            path[sizeof(sockaddr_un::sun_path)] = {};
    dev_t           dev = 0;
    ino_t           ino = 0;
    bool            exit_handler = false;
};
CreatedFile created;

// Unlinks the recorded file if the path still names that very socket.
void unlink_if_ours_locked() {
    if (!created.present) return;
    struct stat st;
    if (lstat(created.path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == created.dev &&
        st.st_ino == created.ino)
        unlink(created.path);
    created.present = false;
}

void at_exit() {
    // Another thread may hold the lock while the process exits; the record
    // is then being replaced and is left as it is.
    MutexLock g(created.lock, pthread_mutex_trylock(&created.lock));
    if (g.locked()) unlink_if_ours_locked();
}

void record_created(const char *path) {
    MutexLock g(created.lock);
    // At the same path the earlier socket is gone already (clear_path), and
    // the new one may have been given its inode number: comparing would
    // remove the socket just made.
    if (std::strncmp(created.path, path, sizeof created.path) != 0) unlink_if_ours_locked();
    struct stat st;
    if (lstat(path, &st) != 0) return;
    const size_t len = strnlen(path, sizeof created.path - 1);
    std::memcpy(created.path, path, len);
    created.path[len] = '\0';
    created.dev = st.st_dev;
    created.ino = st.st_ino;
    created.present = true;
    if (!created.exit_handler) created.exit_handler = atexit(at_exit) == 0;
}

bool fill_address(const std::string &path, sockaddr_un &sa) {
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.data(), path.size());
    return true;
}

// A socket somebody is listening on answers a connection attempt.
bool someone_listens(const sockaddr_un &sa) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    int rc = connect(probe, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    int err = errno;
    close(probe);
    return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

void report(const char *verbose_text, const char *log_text, const char *path) {
    verb_printf(verbose_text, path);
    my_xlog(LOG_SEVERE, log_text, path);
}

// Makes room at the path: true when nothing is there or a stale socket was
// removed.
bool clear_path(const sockaddr_un &sa) {
    struct stat st;
    if (lstat(sa.sun_path, &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        report("quibctl: bind: %s exists and is not a socket\n",
               "open_control_socket(): %s exists and is not a socket; left alone.\n", sa.sun_path);
        return false;
    }
    if (someone_listens(sa)) {
        report("quibctl: bind: %s is in use\n",
               "open_control_socket(): %s is in use by another process.\n", sa.sun_path);
        return false;
    }
    if (unlink(sa.sun_path) != 0 && errno != ENOENT) {
        report("quibctl: unlink: %s: %m\n", "open_control_socket(): unlink(%s): %m\n", sa.sun_path);
        return false;
    }
    return true;
}

}  // namespace

std::optional<SocketOwner> owner_of_user(const char *name) {
    if (!name || !*name) return std::nullopt;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd *found = nullptr;
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        my_xlog(LOG_SEVERE, "open_control_socket(): unknown user %s.\n", name);
        return std::nullopt;
    }
    return SocketOwner{found->pw_uid, found->pw_gid};
}

int open_control_socket(const std::string &path, const std::optional<SocketOwner> &owner) {
    sockaddr_un sa;
    if (!fill_address(path, sa)) {
        verb_printf("quibctl: socket path too long (%zu characters, at most %zu): %s\n", path.size(),
                    sizeof sa.sun_path - 1, path.c_str());
        my_xlog(LOG_SEVERE, "open_control_socket(): socket path too long: %s\n", path.c_str());
        return -1;
    }
    int so = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (so < 0) {
        verb_printf("quibctl: socket: %m\n");
        my_xlog(LOG_SEVERE, "open_control_socket(): socket: %m\n");
        return -1;
    }
    auto fail = [so]() {
        close(so);
        return -1;
    };
    if (!clear_path(sa)) return fail();
    if (bind(so, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        verb_printf("quibctl: bind: %m\n");
        my_xlog(LOG_SEVERE, "open_control_socket(): bind(%s): %m\n", sa.sun_path);
        return fail();
    }
    record_created(sa.sun_path);
    // Nobody can connect before listen(), so owner and mode are in place
    // before the first peer can reach the socket.
    const uid_t uid = owner ? owner->uid : geteuid();
    const gid_t gid = owner ? owner->gid : getegid();
    if (lchown(sa.sun_path, uid, gid) != 0)
        my_xlog(LOG_SEVERE, "open_control_socket(): chown(%s): %m\n", sa.sun_path);
    if (chmod(sa.sun_path, 0600) != 0) {
        my_xlog(LOG_SEVERE, "open_control_socket(): chmod(%s): %m\n", sa.sun_path);
        remove_control_socket_file();
        return fail();
    }
    if (listen(so, kBacklog) != 0) {
        verb_printf("quibctl: listen: %m\n");
        my_xlog(LOG_SEVERE, "open_control_socket(): listen(%s): %m\n", sa.sun_path);
        remove_control_socket_file();
        return fail();
    }
    return so;
}

void remove_control_socket_file() {
    MutexLock g(created.lock);
    unlink_if_ours_locked();
}

bool peer_may_connect(int so, const std::optional<SocketOwner> &owner) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(so, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    if (cred.uid == 0 || cred.uid == geteuid() || cred.uid == getuid()) return true;
    return owner && cred.uid == owner->uid;
}

}  // namespace qbctl
