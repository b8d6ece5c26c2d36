// Loading and reloading of a redirector instance's rule file and template,
// with a literal matcher standing in for an expression library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "redirector.h"

using namespace quib::redirect;

namespace {

// The row with the empty name ends the table, so a lookup needs no count. The 4 is the byte length
// of "<br>" and has to follow the body if that changes.
const internal_doc kDocs[] = {
    {"nospam_empty", "text/html", 4, 3600, reinterpret_cast<const unsigned char *>("<br>")},
    {"", nullptr, 0, 0, nullptr},
};
// Carries kDocs to the engine, which resolves "internal:" targets to pointers into that very
// table.
const Texts kTexts = {"test", "substr", "", "", '\'', false, kDocs, "default"};

// Drops rules whose text begins with "!" as if they did not compile.
class LiteralMatcher final : public Matcher {
public:
    // An empty pattern compiles, since index 0 of an empty string reads as the terminating NUL.
    bool compile(Rule &r) override { return r.pattern[0] != '!'; }
    // Nothing to free, because compile() attaches nothing to the rule.
    void release(Rule &) override {}
    // Plain, case-sensitive substring search. The submatches are left untouched, so this matcher
    // cannot serve a test that expands "$1".
    bool match(const Rule &r, const char *s, Submatch (&)[kSubmatches]) override {
        return std::strstr(s, r.pattern.c_str()) != nullptr;
    }
};

// Each test gets a fresh directory and matcher, so file times and rules from one test cannot leak
// into another.
class RedirEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/redir_engine_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Writes path with a modification time of `when` seconds since the epoch.
    static void write(const std::string &path, const std::string &text, time_t when) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. Only then can utimes() set a time that no later write replaces.
        std::ofstream(path) << text;
        struct timeval tv[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }
    std::string dir;
    LiteralMatcher matcher;
};

}  // namespace

// Of the seven lines in the file four become rules: the comment, the blank line and the line the
// matcher refuses are skipped without disturbing the order of the rest.
TEST_F(RedirEngine, ReadsRulesInFileOrder) {
    Redirector r(kTexts, matcher);
    const std::string file = dir + "/rules";
    write(file, "# comment\n/keep allow\n!bad x\n\n/ads internal:NOSPAM_EMPTY\n/x internal:none\n"
                "/deny\n", 1000);
    r.config_beg(3);
    // Leading blanks and the case of the keyword do not matter, and the same goes for the value
    // "Bounce" below.
    r.config(("  FILE " + file).c_str(), 3);
    r.config("mode Bounce", 3);
    r.config_end();
    Instance &in = r.instance(3);
    EXPECT_TRUE(in.bounce);
    ASSERT_EQ(in.rules.size(), 4u);
    EXPECT_EQ(in.rules[0].pattern, "/keep");
    EXPECT_TRUE(in.rules[0].allow);
    // Compares addresses: the rule must refer to the table row itself, found here although the
    // name is written in capitals.
    EXPECT_EQ(in.rules[1].internal, &kDocs[0]);
    EXPECT_EQ(in.rules[2].internal, nullptr);   // unknown name: an ordinary target
    EXPECT_EQ(in.rules[2].target, "internal:none");
    // A line with a single word is still a rule, only with no target of its own.
    EXPECT_TRUE(in.rules[3].target.empty());
    // The file's time is kept with the rules, as it is what a later load_rules() compares against.
    EXPECT_EQ(in.rules_mtime, 1000);
    // Instance numbers out of range select instance 0.
    EXPECT_EQ(&r.instance(16), &r.instance(0));
    EXPECT_EQ(&r.instance(-1), &r.instance(0));
}

TEST_F(RedirEngine, ReloadsOnlyNewerFilesAndKeepsRulesOfUnreadableOnes) {
    Redirector r(kTexts, matcher);
    const std::string file = dir + "/rules";
    write(file, "/one\n", 1000);
    r.config_beg(0);
    r.config(("file " + file).c_str(), 0);
    r.config_end();
    Instance &in = r.instance(0);
    ASSERT_EQ(in.rules.size(), 1u);

    // Only the modification time decides. The new text holds two rules, so a count of 1 proves
    // that the file was not read again at time 1000.
    write(file, "/two\n/three\n", 1000);   // same time: not re-read
    r.load_rules(in);
    ASSERT_EQ(in.rules.size(), 1u);
    EXPECT_EQ(in.rules[0].pattern, "/one");

    // A newer file replaces the list instead of adding to it: two rules, not three.
    write(file, "/two\n/three\n", 2000);
    r.load_rules(in);
    ASSERT_EQ(in.rules.size(), 2u);
    EXPECT_EQ(in.rules[1].pattern, "/three");

    ASSERT_EQ(unlink(file.c_str()), 0);    // gone: the rules stay
    r.load_rules(in);
    EXPECT_EQ(in.rules.size(), 2u);

    if (geteuid() != 0) {                  // root reads any file
        // Time 3000 is newer than the stored 2000, so the time check alone would allow a reload.
        // It is the failed open that must keep the two old rules; reading the file would leave
        // one.
        write(file, "/four\n", 3000);
        ASSERT_EQ(chmod(file.c_str(), 0), 0);
        r.load_rules(in);
        EXPECT_EQ(in.rules.size(), 2u);
    }
}

TEST_F(RedirEngine, TemplateLoadsAndClears) {
    Redirector r(kTexts, matcher);
    const std::string tpl = dir + "/tpl";
    write(tpl, "page %U", 1000);
    r.config_beg(1);
    r.config(("template " + tpl).c_str(), 1);
    r.config_end();
    Instance &in = r.instance(1);
    EXPECT_TRUE(in.has_template);
    EXPECT_EQ(in.template_text, "page %U");
    // Starting a new configuration for the same instance drops what the previous one loaded. The
    // reference taken earlier still names the same instance.
    r.config_beg(1);
    EXPECT_FALSE(in.has_template);
    EXPECT_TRUE(in.rules.empty());
    EXPECT_TRUE(in.templ.empty());
}
