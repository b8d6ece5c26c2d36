#include "command.h"

#include <cctype>

namespace qbctl {

namespace {

bool is_blank_or_eol(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
    if (complete_) return true;
    if (text_.empty() && is_blank_or_eol(c)) return false;
    if (c == '\r' || c == '\n') {
        complete_ = true;
        return true;
    }
    text_.push_back(c);
    if (text_.size() >= kMaxCommandLine) complete_ = true;
    return complete_;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

ParsedCommand parse_command(std::string_view line) {
    for (const Word &w : kPlainWords) {
        if (equal_ignoring_case(line, w.text)) return {w.command, {}};
    }
    if (starts_with_ignoring_case(line, kVerbosity))
        return {Command::Verbosity, std::string(line.substr(kVerbosity.size()))};
    if (starts_with_ignoring_case(line, kRequests)) {
        std::string_view rest = line.substr(kRequests.size());
        if (!rest.empty()) rest.remove_prefix(1);  // the separator
        return {Command::Requests, std::string(rest)};
    }
    return {};
}

const char *const kHelpText =
    "reconfigure - re-read config file (like kill -HUP).\n"
    "shutdown    - gracefuly shutdown (like kill -TERM).\n"
    "stat        - display statistics.\n"
    "htmlstat    - display statistics in html.\n"
    "verbosity=LVL - set new verbosity level (LVL as in -x option).\n";

}  // namespace qbctl
