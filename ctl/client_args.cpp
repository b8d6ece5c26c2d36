/*
 * Turns the words of the command line into a socket path and one command, then sorts that command
 * by what its answer means. Parsing never fails: it starts from the defaults in ClientArgs and
 * overwrites what the words supply, counting surplus words for the caller to report.
 * Classification is a separate step on the resulting command, so an unrecognised word is only
 * noticed there.
 */
#include "client_args.h"

#include <cctype>
#include <string_view>

namespace quibctl {

namespace {

// The cast matters because std::tolower is undefined for negative values other than EOF, which a
// plain char may hold.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// Only two characters are looked at, so "-socket" counts as -s with the value "ocket". The letter
// passed in must be lower case.
bool is_option(const std::string &arg, char letter) {
    return arg.size() >= 2 && arg[0] == '-' && lower(arg[1]) == letter;
}

}  // namespace

ClientArgs parse_client_args(const std::vector<std::string> &args) {
    ClientArgs out;
    bool have_command = false;
    int extra = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const bool socket_option = is_option(arg, 's');
        if (socket_option || is_option(arg, 'c')) {
            std::string value = arg.substr(2);
            // Advancing i consumes the next word as the value, even one that begins with a dash,
            // so it cannot become the command.
            if (value.empty() && i + 1 < args.size()) value = args[++i];
            if (socket_option && !value.empty()) out.socket_path = value.substr(0, kMaxSocketPathArg);
            continue;
        }
        if (!have_command) {
            out.command = arg;
            have_command = true;
        } else if (++extra > kMaxExtraWords) {
            // With 17 words after the command, extra passes 15 twice and surplus_words ends at 2.
            out.surplus_words++;
        }
    }
    return out;
}

CommandKind classify_command(const std::string &command) {
    // The dashed forms are matched exactly, so "-H" is not help.
    if (equal_ignoring_case(command, "help") || command == "-h" || command == "--help")
        return CommandKind::Help;
    if (equal_ignoring_case(command, "reconfigure") || equal_ignoring_case(command, "graceful"))
        return CommandKind::Refusable;
    static constexpr std::string_view silent[] = {"flush", "rotate", "stop", "shutdown"};
    for (std::string_view w : silent)
        if (equal_ignoring_case(command, w)) return CommandKind::Known;
    if (equal_ignoring_case(command, "stat") || equal_ignoring_case(command, "htmlstat") ||
        starts_with_ignoring_case(command, "verbosity="))
        return CommandKind::Answered;
    // The list of requests in service may be empty.
    if (starts_with_ignoring_case(command, "requests")) return CommandKind::Known;
    return CommandKind::Unknown;
}

const char *const kClientHelp =
    "quibctl [-s pathtosocket] [command]\n"
    "Commands:\n"
    "help\t\t- get help\n"
    "stat\t\t- get stat\n"
    "htmlstat\t- get stat in html format\n"
    "reconfigure\t- re-read config file\n"
    "graceful\t- re-read config file without storage checking\n"
    "shutdown(stop)\t- shutdown quib\n"
    "rotate\t\t- rotate logs\n"
    "flush \t\t- flush in-memory cache to disk\n"
    "verbosity=LVL\t- set verbosity (like -x LVL)\n"
    "requests\t- print current requests in service\n";

}  // namespace quibctl
