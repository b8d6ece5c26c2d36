// The control channel's command line: how it is read from the connection
// and which command it names.
#pragma once

#include <string>
#include <string_view>

#include "quib/text.hpp"

namespace qbctl {

// Longest command line; reading stops there and the line is taken as is.
inline constexpr size_t kMaxCommandLine = 127;

// Collects one command line byte by byte: blanks, CR and LF before the first
// other byte are skipped, CR or LF ends the line, and so does reaching
// kMaxCommandLine bytes.
class LineCollector {
public:
    // True once the line is complete.
    bool feed(char c);
    bool complete() const { return complete_; }
    const std::string &text() const { return text_; }

private:
    std::string text_;
    bool        complete_ = false;
};

enum class Command {
    Unknown,
    Reconfigure,
    Graceful,
    Flush,
    Shutdown,
    Rotate,
    Help,
    Stat,
    HtmlStat,
    Verbosity,   // argument: the letters after "verbosity="
    Requests,    // argument: the filter words after "requests" and one separator
    Quit,
};

struct ParsedCommand {
    Command     command = Command::Unknown;
    std::string argument;
};

// Letter case is ignored; the plain words must match the whole line.
ParsedCommand parse_command(std::string_view line);

// The answer to "help".
extern const char *const kHelpText;

// Words and prefixes are compared ignoring case.
using quibmod::equals_nocase;
using quibmod::starts_with_nocase;

}  // namespace qbctl
