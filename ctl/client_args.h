// The command line of quibctl: options, the command word and whether the
// client knows it.
#pragma once

#include <string>
#include <vector>

namespace quibctl {

// Where the client looks without -s: the server's socket_path must name
// the same place.
#ifndef QUIB_CTL_SOCKET
#define QUIB_CTL_SOCKET "/run/quib/quibctl"
#endif
inline constexpr const char *kDefaultSocketPath = QUIB_CTL_SOCKET;
// Longest -s value taken.
inline constexpr size_t kMaxSocketPathArg = 259;
// Words after the command that are taken (and not sent).
inline constexpr int kMaxExtraWords = 15;

struct ClientArgs {
    std::string socket_path = kDefaultSocketPath;
    std::string command = "help";
    int         surplus_words = 0;   // words beyond kMaxExtraWords
};

// Options by their first two characters, ignoring case: "-s path" or
// "-spath" (a "-s" at the end keeps the default), "-c file" or "-cfile"
// (taken and not used).  The first other word is the command.
ClientArgs parse_client_args(const std::vector<std::string> &args);

enum class CommandKind { Help, Known, Unknown };
CommandKind classify_command(const std::string &command);

extern const char *const kClientHelp;

}  // namespace quibctl
