// Rule lines, page templates, target expansion and the built-in documents
// of the URL redirectors.
#include <gtest/gtest.h>

#include "redir_text.h"

using namespace quib::redirect;

// A line is split at blanks, and the number of words picks the kind: none is Empty, one is
// TemplateRule, two or more is TargetRule with the extra words dropped. A "#" marks a comment only
// as the very first character.
TEST(RedirRuleLine, SplitsIntoKinds) {
    struct Case {
        const char     *line;
        RuleLine::Kind  kind;
        const char     *first, *second;
    } cases[] = {
        {"# a comment /ads/ x\n", RuleLine::Comment, "", ""},
        {"\n", RuleLine::Empty, "", ""},
        {"   \t \n", RuleLine::Empty, "", ""},
        {"^ftp://\n", RuleLine::TemplateRule, "^ftp://", ""},
        {"/ads/ internal:nospam1x1\n", RuleLine::TargetRule, "/ads/", "internal:nospam1x1"},
        {"  a\tb  extra words\r\n", RuleLine::TargetRule, "a", "b"},
        {"one\ntwo three", RuleLine::TemplateRule, "one", ""},   // cut at the newline
        {" #not-a-comment x", RuleLine::TargetRule, "#not-a-comment", "x"},
    };
    for (const Case &c : cases) {
        RuleLine r = split_rule_line(c.line);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        EXPECT_EQ(r.first, c.first) << c.line;
        EXPECT_EQ(r.second, c.second) << c.line;
    }
}

// %U and %R work in either case. For an unknown letter the percent sign stays and the letter is
// dropped, so "odd %x here" becomes "odd % here". A lone percent at the end is kept.
TEST(RedirPageTemplate, ExpandsPercentSequences) {
    struct Case {
        const char *tmpl, *want;
    } cases[] = {
        {"blocked: %U by %R 100%%", "blocked: http://a/b by ^a 100%"},
        {"%u|%r", "http://a/b|^a"},
        {"odd %x here", "odd % here"},
        {"trailing %", "trailing %"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(expand_page_template(c.tmpl, "^a", "http://a/b"), c.want) << c.tmpl;
}

TEST(RedirTarget, ExpandsSubexpressionsAndEscapes) {
    // Subject "http://a.b/c" matched by ^([a-z]+)://([^/]*)/(.*)$.
    const std::string subject = "http://a.b/c";
    // Offsets are half open: {7, 10} covers "a.b", characters 7 to 9. Any entries past 3 keep
    // their default value, which the "$4" row expects to count as absent.
    Submatch m[kSubmatches];
    m[0] = {0, 12};
    m[1] = {0, 4};
    m[2] = {7, 10};
    m[3] = {11, 12};
    // A backslash makes the next character literal, and in these C++ literals each one is written
    // twice: the target \\$1 gives a backslash and then "http". A "$" not followed by a usable
    // group number disappears, and "$0" gives nothing rather than the whole match. A lone
    // backslash or "$" at the end is dropped.
    struct Case {
        const char *target, *want;
    } cases[] = {
        {"$1://mirror/$2/$3", "http://mirror/a.b/c"},
        {"$0x", "x"},
        {"\\$1", "$1"},
        {"\\\\$1", "\\http"},
        {"\\q", "q"},
        {"end\\", "end"},
        {"end$", "end"},
        {"$a", "a"},
        {"$4 and $9", " and "},   // absent subexpressions give nothing
        {"$1$1$1$1$1$1$1$1", "httphttphttphttphttphttphttphttp"},
    };
    for (const Case &c : cases) EXPECT_EQ(expand_target(c.target, subject, m), c.want) << c.target;
}

// Group 2 covers "b", yet $2 must expand to nothing because group 1 before it took no part in the
// match. $3 is blank in its own right, as its start and end are equal.
TEST(RedirTarget, EmptyOrMissingEarlierGroupGivesNothing) {
    const std::string subject = "abc";
    Submatch m[kSubmatches];
    m[0] = {0, 3};
    m[1] = {-1, -1};   // did not take part
    m[2] = {1, 2};
    m[3] = {2, 2};     // empty
    EXPECT_EQ(expand_target("[$2][$3]", subject, m), "[][]");
}

// Only raw CR or LF bytes count, since those would end a header line when the target is sent. The
// percent-encoded form is ordinary text.
TEST(RedirTarget, LineBreaksAreDetected) {
    EXPECT_TRUE(has_line_break("http://x/\r\nSet-Cookie: a"));
    EXPECT_TRUE(has_line_break("a\nb"));
    EXPECT_FALSE(has_line_break("http://x/%0d%0a"));
}

// The whole name has to match, so the prefix "nospam" finds nothing. The search ends at the empty
// row, which makes "hidden" behind it unreachable.
TEST(RedirInternal, LooksUpIgnoringCaseUntilEmptyRow) {
    static const unsigned char body[] = "x";
    const internal_doc table[] = {
        {"nospam_js", "application/x-javascript", 1, 3600, body},
        {"nospam_empty", "text/html", 1, 3600, body},
        {"", nullptr, 0, 0, nullptr},
        {"hidden", "text/html", 1, 3600, body},
    };
    EXPECT_EQ(find_internal("NOSPAM_JS", table), &table[0]);
    EXPECT_EQ(find_internal("nospam_empty", table), &table[1]);
    EXPECT_EQ(find_internal("nospam", table), nullptr);
    EXPECT_EQ(find_internal("hidden", table), nullptr);
}
