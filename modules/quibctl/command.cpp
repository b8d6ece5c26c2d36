/*
 * Turns bytes from a control connection into a command. LineCollector::feed() gathers one line
 * until it reports completion; parse_command() compares a line with the plain words first, then
 * with the two prefixes that carry an argument.
 */
#include "command.h"

#include <cctype>

namespace qbctl {

namespace {

struct Word {
    std::string_view text;
    Command          command;
};

constexpr Word kPlainWords[] = {
    {"reconfigure", Command::Reconfigure}, {"graceful", Command::Graceful},
    {"flush", Command::Flush},             {"shutdown", Command::Shutdown},
    {"stop", Command::Shutdown},           {"rotate", Command::Rotate},
    {"help", Command::Help},               {"stat", Command::Stat},
    {"htmlstat", Command::HtmlStat},       {"quit", Command::Quit},
};

constexpr std::string_view kVerbosity = "verbosity=";
constexpr std::string_view kRequests = "requests";

}  // namespace

bool LineCollector::feed(char c) {
    // Bytes fed after completion are ignored, so the collected text no longer changes.
    if (complete_) return true;
    if (text_.empty() && quibmod::is_line_space(c)) return false;
    if (c == '\r' || c == '\n') {
        complete_ = true;
        return true;
    }
    text_.push_back(c);
    // The 127th stored byte completes the line at once, without waiting for CR or LF.
    if (text_.size() >= kMaxCommandLine) complete_ = true;
    return complete_;
}

ParsedCommand parse_command(std::string_view line) {
    for (const Word &w : kPlainWords) {
        if (equals_nocase(line, w.text)) return {w.command, {}};
    }
    if (starts_with_nocase(line, kVerbosity))
        return {Command::Verbosity, std::string(line.substr(kVerbosity.size()))};
    if (starts_with_nocase(line, kRequests)) {
        std::string_view rest = line.substr(kRequests.size());
        // Exactly one byte after the word is dropped: "requests abc" gives "abc", and a bare
        // "requests" gives an empty argument.
        if (!rest.empty()) rest.remove_prefix(1);  // the separator
        return {Command::Requests, std::string(rest)};
    }
    // The defaults of ParsedCommand apply here: Command::Unknown with an empty argument.
    return {};
}

const char *const kHelpText =
    "reconfigure - re-read config file (like kill -HUP).\n"
    "shutdown    - gracefuly shutdown (like kill -TERM).\n"
    "stat        - display statistics.\n"
    "htmlstat    - display statistics in html.\n"
    "verbosity=LVL - set new verbosity level (LVL as in -x option).\n";

}  // namespace qbctl
