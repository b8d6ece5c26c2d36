// Delivery of `module` sections to a module found by the lookup: this test
// program provides the lookup itself, in place of the module framework.
#include "config_test_util.h"

#include <vector>

#include "config/module_sections.h"

namespace {

// The lookup and the three callbacks append here in call order, so one comparison checks both
// content and sequence. The list outlives a test, so each test clears it first.
std::vector<std::string> calls;

int beg(int instance) {
    calls.push_back("beg " + std::to_string(instance));
    return 0;
}
int line(char *text, int instance) {
    // The brackets make leading and trailing blanks visible in the comparison.
    calls.push_back("line " + std::to_string(instance) + " [" + text + "]");
    return 0;
}
int end(int instance) {
    calls.push_back("end " + std::to_string(instance));
    return 0;
}

}  // namespace

extern "C" int find_module_for_section(const char *name, struct config_module_target *target) {
    calls.push_back(std::string("find ") + name);
    // A return of 0 leaves the target unfilled; the three callbacks are set before 1 is returned.
    if (std::string(name) == "absent") return 0;
    target->config_beg = beg;
    target->config = line;
    target->config_end = end;
    return 1;
}

using cfgtest::ConfigTest;

TEST_F(ConfigTest, ModuleSectionsReachTheirModuleInFileOrder) {
    calls.clear();
    ASSERT_EQ(read("module redir/2 { first\n  # kept\n# dropped\n\n\trule x;  \n}\n"
                   "module lang/7 {\n}\n"
                   "module absent {\nx\n}\n"
                   "module vary {\ny\n   }\n"),
              0)
        << err_;
    // Text after the opening brace counts as a line of its own. A # in the first column drops its
    // line, while an indented one is delivered. The absent section yields its lookup and no
    // callback.
    const std::vector<std::string> want = {
        "find redir", "beg 2", "line 2 [ first]", "line 2 [  # kept]", "line 2 [\trule x;  ]",
        "end 2", "find lang/7", "beg 0", "end 0", "find absent", "find vary", "beg 0",
        "line 0 [y]", "end 0",
    };
    EXPECT_EQ(calls, want);
    EXPECT_TRUE(printed("Config redir / 2\n"));
    EXPECT_TRUE(printed("send ` first' to `redir'.\n"));
    EXPECT_TRUE(printed("Done with redir / 2\n"));
    EXPECT_TRUE(printed("Module absent not found\n"));
    EXPECT_FALSE(printed("Config lang")) << "an empty body echoes nothing";
}

TEST_F(ConfigTest, CheckingReaderDeliversNothing) {
    calls.clear();
    EXPECT_EQ(check("module redir {\nline\n}\n"), 0);
    // Even the lookup stays uncalled, since it would have logged a find entry.
    EXPECT_TRUE(calls.empty());
}
