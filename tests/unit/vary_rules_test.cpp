// The Vary module's rules: configuration lines and the match of a stored
// variant against a request.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "vary_rules.h"

namespace {

using varymod::Action;
using varymod::ParsedLine;

// The first word is the header and the trimmed rest of the line is the action, so "by charset" is
// one unknown action and not two words. Actions are compared without regard to case but reported
// as written. A header without an action gives kNothing.
TEST(VaryRuleLine, ReadsHeaderAndAction) {
    struct Case {
        const char *line;
        ParsedLine::Kind kind;
        const char *header;
        const char *action;
        const char *name;   // for rules
        Action act;
    } cases[] = {
        {"User-Agent by_charset", ParsedLine::kRule, "User-Agent", "by_charset", "User-Agent:",
         Action::kByCharset},
        {"  Accept-Language \t IGNORE", ParsedLine::kRule, "Accept-Language", "IGNORE",
         "Accept-Language:", Action::kIgnore},
        {"User-Agent By_Charset\n", ParsedLine::kRule, "User-Agent", "By_Charset",
         "User-Agent:", Action::kByCharset},
        {"* ignore", ParsedLine::kRule, "*", "ignore", "*:", Action::kIgnore},
        {"User-Agent by charset", ParsedLine::kUnknownAction, "User-Agent", "by charset", "",
         Action::kIgnore},
        {"User-Agent compare", ParsedLine::kUnknownAction, "User-Agent", "compare", "",
         Action::kIgnore},
        {"User-Agent", ParsedLine::kNothing, "", "", "", Action::kIgnore},
        {"User-Agent   ", ParsedLine::kNothing, "", "", "", Action::kIgnore},
        {"", ParsedLine::kNothing, "", "", "", Action::kIgnore},
    };
    for (const Case &c : cases) {
        const ParsedLine p = varymod::parse_rule_line(c.line);
        EXPECT_EQ(p.kind, c.kind) << c.line;
        EXPECT_EQ(p.header, c.header) << c.line;
        EXPECT_EQ(p.action, c.action) << c.line;
        // The rule is filled in only for kRule, so the name and action in the other rows of the
        // table are placeholders and are not compared. A rule's name carries a trailing colon:
        // "User-Agent" becomes "User-Agent:".
        if (c.kind == ParsedLine::kRule) {
            EXPECT_EQ(p.rule.name, c.name) << c.line;
            EXPECT_EQ(p.rule.action, c.act) << c.line;
        }
    }
    EXPECT_TRUE(varymod::parse_rule_line("* ignore").is_default());
}

// Charsets for the match: a value selects "ru" when it holds "Ru", else
// "en" when it holds "En", else none.
const char *charset_of(const char *v) {
    // "Ru" is tested first, so a value that holds both selects "ru".
    if (std::strstr(v, "Ru")) return "ru";
    if (std::strstr(v, "En")) return "en";
    return "";
}

// Runs variant_fits with two maps in place of the stored and current headers. Keys need the
// trailing colon that rule names have.
bool fits(const std::vector<varymod::Rule> &rules, std::map<std::string, const char *> stored,
          std::map<std::string, const char *> current) {
    varymod::MatchSources src;
    // A missing header is reported as null, which differs from an empty value. Asking count first
    // keeps operator[] from inserting an entry for it.
    src.stored = [&](const std::string &n) { return stored.count(n) ? stored[n] : nullptr; };
    src.current = [&](const std::string &n) { return current.count(n) ? current[n] : nullptr; };
    src.same_charset = [](const char *a, const char *b) {
        return std::strcmp(charset_of(a), charset_of(b)) == 0;
    };
    return varymod::variant_fits(rules, src);
}

// A by_charset rule applies only if the stored variant recorded that header. The request must then
// have it too, with a value that selects the same charset. One rule that fails is enough to reject
// the variant.
TEST(VaryMatch, RulesDecideWhetherAStoredVariantFits) {
    const std::vector<varymod::Rule> ua{{"User-Agent:", Action::kByCharset}};
    const std::vector<varymod::Rule> ignored{{"User-Agent:", Action::kIgnore}};
    const std::vector<varymod::Rule> both{{"Accept-Language:", Action::kByCharset},
                                          {"User-Agent:", Action::kByCharset}};
    struct Case {
        const char *what;
        // The "no rules" row binds this reference to a temporary list, which lives as long as the
        // table only because Case is an aggregate. A constructor would end that.
        const std::vector<varymod::Rule> &rules;
        std::map<std::string, const char *> stored, current;
        bool fits;
    } cases[] = {
        {"same charset", ua, {{"User-Agent:", "A Ru"}}, {{"User-Agent:", "B Ru"}}, true},
        {"other charset", ua, {{"User-Agent:", "A Ru"}}, {{"User-Agent:", "B En"}}, false},
        {"no charset vs one", ua, {{"User-Agent:", "A"}}, {{"User-Agent:", "Ru"}}, false},
        {"request lacks the header", ua, {{"User-Agent:", "Ru"}}, {}, false},
        {"nothing stored", ua, {}, {{"User-Agent:", "Ru"}}, true},
        {"nothing anywhere", ua, {}, {}, true},
        {"ignore rule", ignored, {{"User-Agent:", "Ru"}}, {}, true},
        {"no rules", {}, {{"User-Agent:", "Ru"}}, {}, true},
        {"second rule differs", both,
         {{"Accept-Language:", "Ru"}, {"User-Agent:", "En"}},
         {{"Accept-Language:", "Ru"}, {"User-Agent:", "Ru"}}, false},
        {"both agree", both,
         {{"Accept-Language:", "Ru"}, {"User-Agent:", "En"}},
         {{"Accept-Language:", "xRu"}, {"User-Agent:", "En"}}, true},
    };
    // In "both agree" the values "Ru" and "xRu" differ as text but both select "ru", so the
    // variant fits.
    for (const Case &c : cases) EXPECT_EQ(fits(c.rules, c.stored, c.current), c.fits) << c.what;
}

}  // namespace
