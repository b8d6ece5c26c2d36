/*
 * Turns configuration lines into rules and judges a stored variant by them. parse_rule_line keeps
 * the header word with a colon added, and variant_fits hands that form to both lookups of
 * MatchSources; has_rule takes the colon off again to compare with a bare name. Nothing here holds
 * state or locks, so the rule list must stay unchanged by others while a call walks it.
 */
#include "vary_rules.h"

#include "quib/text.hpp"

namespace varymod {

namespace {

using quibmod::equals_nocase;
using quibmod::is_blank;
using quibmod::skip_blanks;

// The line without the end of line and blanks a reader may leave behind.
std::string_view trim_end(std::string_view s) {
    // A line end left on would make "ignore\r\n" differ from "ignore", and the line would count as
    // an unknown action.
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

ParsedLine parse_rule_line(std::string_view line) {
    ParsedLine out;
    line = trim_end(skip_blanks(line));
    size_t end = 0;
    while (end < line.size() && !is_blank(line[end])) ++end;
    if (end == line.size()) return out;   // the word alone
    out.header = std::string(line.substr(0, end));
    out.action = std::string(skip_blanks(line.substr(end)));
    if (out.action.empty()) return out;
    if (equals_nocase(out.action, "ignore")) {
        out.rule.action = Action::kIgnore;
    } else if (equals_nocase(out.action, "by_charset")) {
        out.rule.action = Action::kByCharset;
    } else {
        out.kind = ParsedLine::kUnknownAction;
        return out;
    }
    out.kind = ParsedLine::kRule;
    out.rule.name = out.header + ":";
    return out;
}

bool variant_fits(const std::vector<Rule> &rules, const MatchSources &src) {
    bool fits = true;
    for (const Rule &rule : rules) {
        if (rule.action == Action::kIgnore) continue;
        const char *stored = src.stored(rule.name);
        const char *current = src.current(rule.name);
        // A header that the stored request had and the new one lacks ends the match at once, while
        // one the stored request lacked passes whatever the new one sends. So same_charset gets
        // two non-null strings.
        if (!current && stored) return false;
        if (!stored) continue;
        if (rule.action == Action::kByCharset && !src.same_charset(stored, current))
            fits = false;
    }
    return fits;
}

bool has_rule(const std::vector<Rule> &rules, std::string_view name) {
    for (const Rule &r : rules) {
        std::string_view rule_name = r.name;
        if (!rule_name.empty() && rule_name.back() == ':') rule_name.remove_suffix(1);
        if (equals_nocase(rule_name, name)) return true;
    }
    return false;
}

}  // namespace varymod
