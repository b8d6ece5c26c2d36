// quibctl: sends one command to the running server's control socket and
// copies the answer to standard output.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client_args.h"

namespace {

// Relies on the strerror_r that returns a pointer, which may point to a fixed string rather than
// buf. Missing, empty or "Unknown error" texts are replaced by the number, such as "Error 9999".
std::string error_text(int err) {
    char buf[256];
    const char *text = strerror_r(err, buf, sizeof buf);
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0)
        return "Error " + std::to_string(err);
    return text;
}

// A write may take only part of the data, so the loop advances past what was accepted and retries
// after a signal. A result of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Owns the descriptor, so each early return in exchange closes it. Copying is deleted because two
// owners would close the same number twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

enum class Expect { Nothing, Answer, OnlyRefusal };

// Sends the command and copies the answer; the exit status.
int exchange(const quibctl::ClientArgs &args, Expect expect) {
    using quibctl::kExitFailed;
    using quibctl::kExitOk;
    Socket sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int so = sock.get();
    if (so < 0) {
        printf("quibctl: socket(): %s\n", error_text(errno).c_str());
        return kExitFailed;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path the address cannot hold is refused rather than cut, which
    // would reach some other socket.
    if (args.socket_path.size() >= sizeof sa.sun_path) {
        printf("quibctl: connect(): %s\n", error_text(ENAMETOOLONG).c_str());
        return kExitFailed;
    }
    // No terminator is copied: sa was zeroed and the size check above leaves at least one byte
    // after the path.
    std::memcpy(sa.sun_path, args.socket_path.data(), args.socket_path.size());
    if (connect(so, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        printf("quibctl: connect(): %s\n", error_text(errno).c_str());
        return kExitFailed;
    }
    const std::string line = args.command + "\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error reported here, instead of
    // a SIGPIPE that would end the process.
    if (send(so, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
        fprintf(stderr, "quibctl: send(): %s\n", error_text(errno).c_str());
        return kExitFailed;
    }
    // The answer is written straight to the descriptor, bypassing stdio. Without this flush, the
    // surplus-word messages main printed could come out after it.
    fflush(stdout);
    char block[1024];
    size_t answered = 0;
    for (;;) {
        ssize_t n = read(so, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fprintf(stderr, "quibctl: read(): %s\n", error_text(errno).c_str());
            return kExitFailed;
        }
        // The end of the answer is marked by the server closing its side, not by any length or
        // terminator.
        if (n == 0) break;
        answered += static_cast<size_t>(n);
        if (!write_all(STDOUT_FILENO, block, static_cast<size_t>(n))) return kExitFailed;
    }
    if (expect == Expect::Answer && answered == 0) {
        fprintf(stderr, "quibctl: the server closed the connection without an answer\n");
        return kExitFailed;
    }
    // The refusal has already been copied to standard output by now, so only the exit status is
    // left to report it.
    if (expect == Expect::OnlyRefusal && answered > 0) return kExitFailed;
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    const quibctl::ClientArgs args = quibctl::parse_client_args(words);
    // Surplus words produce one message each but do not stop the command from running.
    for (int i = 0; i < args.surplus_words; ++i) printf("Too many argc !\n\n");
    switch (quibctl::classify_command(args.command)) {
    case quibctl::CommandKind::Help:
        fputs(quibctl::kClientHelp, stdout);
        return quibctl::kExitOk;
    case quibctl::CommandKind::Unknown:
        printf("quibctl: Unknown command %s\n", args.command.c_str());
        return quibctl::kExitUsage;
    case quibctl::CommandKind::Known:
        return exchange(args, Expect::Nothing);
    case quibctl::CommandKind::Answered:
        return exchange(args, Expect::Answer);
    case quibctl::CommandKind::Refusable:
        return exchange(args, Expect::OnlyRefusal);
    }
    // Each CommandKind returns from the switch, so this is reached only by a value without a case
    // there.
    return quibctl::kExitFailed;
}
