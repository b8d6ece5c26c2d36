#include "core/main_flags.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "quib/core.h"

// The request flags stay global: the ABI names them and the signal handler
// sets them.
extern "C" {
int huped = 0;
int killed = 0;
int logrotate = 0;
}

namespace quib {

namespace {

// The descriptor that wakes the main loop.  Global, constant-initialised:
// the signal handler writes to it.
struct WakeDescriptor {
    std::once_flag once;
    std::atomic<int> fd{-1};
};
WakeDescriptor the_wake;

void on_signal(int sig) {
    // The write in wake_main_loop may change errno, which the interrupted code could be about to
    // read.
    int saved = errno;
    switch (sig) {
    case SIGHUP:  flag_set(huped); break;
    case SIGUSR1: flag_set(logrotate); break;
    default:      flag_set(killed); break;
    }
    wake_main_loop();
    errno = saved;
}

}  // namespace

int wake_fd() {
    std::call_once(the_wake.once, [] { the_wake.fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); });
    return the_wake.fd.load();
}

void drain_wake_fd() {
    int fd = the_wake.fd.load();
    if (fd < 0) return;
    uint64_t count;
    while (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    }
}

void main_thread_signals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGUSR1);
}

void install_signal_handlers() {
    // Must come before the handlers: wake_main_loop only loads the descriptor and does nothing
    // while it is -1.
    wake_fd();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGHUP, SIGUSR1, SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

}  // namespace quib

extern "C" void wake_main_loop(void) {
    int fd = quib::the_wake.fd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing to do on failure.
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}
