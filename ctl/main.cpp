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

std::string error_text(int err) {
    char buf[256];
    const char *text = strerror_r(err, buf, sizeof buf);
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0)
        return "Error " + std::to_string(err);
    return text;
}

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

int exchange(const quibctl::ClientArgs &args) {
    int so = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (so < 0) {
        printf("quibctl: socket(): %s\n", error_text(errno).c_str());
        return 1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path the address cannot hold is refused rather than cut, which
    // would reach some other socket.
    if (args.socket_path.size() >= sizeof sa.sun_path) {
        printf("quibctl: connect(): %s\n", error_text(ENAMETOOLONG).c_str());
        close(so);
        return 1;
    }
    std::memcpy(sa.sun_path, args.socket_path.data(), args.socket_path.size());
    if (connect(so, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        printf("quibctl: connect(): %s\n", error_text(errno).c_str());
        close(so);
        return 1;
    }
    const std::string line = args.command + "\n";
    // A failed send leaves the server nothing to answer; the read below then
    // ends at once.
    if (send(so, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
        close(so);
        return 0;
    }
    fflush(stdout);
    char block[1024];
    for (;;) {
        ssize_t n = read(so, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!write_all(STDOUT_FILENO, block, static_cast<size_t>(n))) break;
    }
    close(so);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    const quibctl::ClientArgs args = quibctl::parse_client_args(words);
    for (int i = 0; i < args.surplus_words; ++i) printf("Too many argc !\n\n");
    switch (quibctl::classify_command(args.command)) {
    case quibctl::CommandKind::Help:
        fputs(quibctl::kClientHelp, stdout);
        return 0;
    case quibctl::CommandKind::Unknown:
        printf("quibctl: Unknown command %s\n", args.command.c_str());
        return 0;
    case quibctl::CommandKind::Known:
        break;
    }
    return exchange(args);
}
