// The console client's command line: options, the command word and the
// commands it knows.
#include <gtest/gtest.h>

#include "client_args.h"

using namespace quibctl;

namespace {

// With no arguments the command becomes "help" and not an empty text, which classify_command()
// would report as unknown.
TEST(ClientArgs, DefaultsToHelpAndTheDefaultSocket) {
    ClientArgs a = parse_client_args({});
    EXPECT_EQ(a.command, "help");
    EXPECT_EQ(a.socket_path, kDefaultSocketPath);
}

// Everything after the option letter is its value, so "-sock=x" means the socket "ock=x". The
// value of -c is consumed, so it is not mistaken for the command. A final -s without a value
// leaves the default path in place. The command keeps its case.
TEST(ClientArgs, OptionsJoinedOrSeparateAnyCase) {
    struct Case {
        std::vector<std::string> args;
        const char *path;
        const char *command;
    } cases[] = {
        {{"-s", "/tmp/a", "stat"}, "/tmp/a", "stat"},
        {{"-s/tmp/b", "STAT"}, "/tmp/b", "STAT"},
        {{"-S", "/tmp/c", "flush"}, "/tmp/c", "flush"},
        {{"-sock=x", "rotate"}, "ock=x", "rotate"},
        {{"-c", "quib.cfg", "stat"}, kDefaultSocketPath, "stat"},
        {{"-Cquib.cfg", "-s", "/x", "stat"}, "/x", "stat"},
        {{"stat", "-s"}, kDefaultSocketPath, "stat"},
        {{"requests age>5 dst=a"}, kDefaultSocketPath, "requests age>5 dst=a"},
    };
    for (const Case &c : cases) {
        ClientArgs a = parse_client_args(c.args);
        EXPECT_EQ(a.socket_path, c.path) << c.args[0];
        EXPECT_EQ(a.command, c.command) << c.args[0];
    }
}

TEST(ClientArgs, LongSocketArgumentKeeps259Characters) {
    // A longer path is cut to its first 259 characters, without an error.
    ClientArgs a = parse_client_args({"-s", std::string(300, 'p')});
    EXPECT_EQ(a.socket_path, std::string(259, 'p'));
}

TEST(ClientArgs, WordsBeyondFifteenAreCounted) {
    std::vector<std::string> args{"stat"};
    for (int i = 0; i < 15; ++i) args.push_back("w");
    // The command and 15 more words, 16 in all, still fit. The next two are only counted as
    // surplus, and the command stays the first word.
    EXPECT_EQ(parse_client_args(args).surplus_words, 0);
    args.push_back("x");
    args.push_back("y");
    EXPECT_EQ(parse_client_args(args).surplus_words, 2);
    EXPECT_EQ(parse_client_args(args).command, "stat");
}

TEST(ClientArgs, KnownCommands) {
    for (const char *w : {"flush", "rotate", "stop", "shutdown", "SHUTDOWN", "requests", "requests age>1"})
        EXPECT_EQ(classify_command(w), CommandKind::Known) << w;
    // Answered only with a refusal, which the client reports as a failure.
    for (const char *w : {"reconfigure", "graceful", "RECONFIGURE"})
        EXPECT_EQ(classify_command(w), CommandKind::Refusable) << w;
    // These always carry an answer; without one the client reports a failure.
    for (const char *w : {"stat", "STAT", "htmlstat", "verbosity=cd"})
        EXPECT_EQ(classify_command(w), CommandKind::Answered) << w;
    for (const char *w : {"help", "HELP", "-h", "--help"})
        EXPECT_EQ(classify_command(w), CommandKind::Help) << w;
    // Words match in any case but the help options do not, so "HELP" is known and "-H" is not.
    // "verbosity" lacks its "=", and near misses such as "stats" or "request" are not completed.
    for (const char *w : {"quit", "stats", "verbosity", "", "request", "-H", "--h"})
        EXPECT_EQ(classify_command(w), CommandKind::Unknown) << w;
}

}  // namespace
