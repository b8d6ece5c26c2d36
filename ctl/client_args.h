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

// Help also for "-h" and "--help"; Answered for the commands the server
// always answers (an empty answer then means it refused or failed).
// Refusable: the server answers only when it refused (a reconfiguration
// whose file it did not accept); an answer then means failure.
enum class CommandKind { Help, Known, Answered, Refusable, Unknown };
CommandKind classify_command(const std::string &command);

// Exit statuses: a completed exchange or help; a socket, connection or
// answer failure; an unknown command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

extern const char *const kClientHelp;

}  // namespace quibctl
