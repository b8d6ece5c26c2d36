// The control channel's local stream socket: opening it safely at its
// path, the peer check of every connection, and its removal at exit.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qbctl {

// Who may use the socket besides root and the server's own user.
struct SocketOwner {
    uid_t uid;
    gid_t gid;
};

// The user and group of the configured `userid`, when it names a user.
std::optional<SocketOwner> owner_of_user(const char *name);

// Opens a listening socket at path: refuses a path longer than a local
// socket address holds, removes a stale socket left at the path (never a
// file of another kind, never a socket another process is listening on),
// binds, gives the file its owner and mode 0600 before listening.  Returns
// the descriptor, or -1 after printing why.
int open_control_socket(const std::string &path, const std::optional<SocketOwner> &owner);

// Removes the socket file this process created at the path (if it is still
// the one it created); the file opened last is also removed at exit.
void remove_control_socket_file();

// True when the connected peer is root, the server's own user or the
// configured user.
bool peer_may_connect(int so, const std::optional<SocketOwner> &owner);

}  // namespace qbctl
