// The rules of the Vary module: one per configured request header, read
// from configuration lines, and the match of a stored variant against a
// new request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varymod {

enum class Action { kIgnore = 1, kByCharset = 2 };

struct Rule {
    std::string name;   // the header word with its colon: "User-Agent:"
    Action action;
};

// What one configuration line asks for.
struct ParsedLine {
    enum Kind { kNothing, kUnknownAction, kRule } kind = kNothing;
    std::string header;   // the word as written
    std::string action;   // the rest of the line as written
    Rule rule{};          // for kRule: the word + ":" and the action
    bool is_default() const { return header == "*"; }
};

// Reads "header action": the header word runs to the first blank, the
// action is the rest of the line ("ignore" or "by_charset", letter case
// ignored).  A line of only a word, or with an empty action, gives nothing.
ParsedLine parse_rule_line(std::string_view line);

// Where the match finds the values: the stored request value of a cached
// variant and the new request's value of a header (nullptr when absent),
// and whether two values select the same charset.
struct MatchSources {
    std::function<const char *(const std::string &name)> stored;
    std::function<const char *(const std::string &name)> current;
    std::function<bool(const char *stored, const char *current)> same_charset;
};

// A rule names the header `name` (given without its colon), any case.
bool has_rule(const std::vector<Rule> &rules, std::string_view name);

// True when the stored variant fits the request under rules (in order).
bool variant_fits(const std::vector<Rule> &rules, const MatchSources &src);

}  // namespace varymod
