// Delivery of `module` sections to the modules the registry holds, in the
// order of the file, through the same lookup the server uses.
#include "config_test_util.h"

#include <vector>

#include "module_test_util.h"

namespace {

// The lookup and the three callbacks append here in call order, so one comparison checks both
// content and sequence. The list outlives a test, so each test clears it first.
std::vector<std::string> calls;

// The configuration entries of module number M record what they get under
// the module's name.
constexpr const char *kNames[] = {"redir", "lang", "lang/7", "vary"};

template <int M> int beg(int instance) {
    calls.push_back(std::string(kNames[M]) + " beg " + std::to_string(instance));
    return 0;
}
template <int M> int line(char *text, int instance) {
    calls.push_back(std::string(kNames[M]) + " line " + std::to_string(instance) + " [" + text + "]");
    return 0;
}
template <int M> int end(int instance) {
    calls.push_back(std::string(kNames[M]) + " end " + std::to_string(instance));
    return 0;
}

template <int M, typename T> void add(quib_test::TestModules &mods, int type) {
    mods.add<T>(type, kNames[M], [](T &m) {
        m.common.mod_config_beg = beg<M>;
        m.common.mod_config = line<M>;
        m.common.mod_config_end = end<M>;
    });
}

// "lang" and "lang/7" both exist: a section with an empty body reaches the
// module of its whole name; no module "absent" exists.
class ConfigModuleTest : public cfgtest::ConfigTest {
protected:
    void SetUp() override {
        cfgtest::ConfigTest::SetUp();
        add<0, redir_module>(mods_, MODULE_REDIR);
        add<1, log_module>(mods_, MODULE_LOG);
        add<2, log_module>(mods_, MODULE_LOG);
        add<3, header_module>(mods_, MODULE_HEADERS);
        calls.clear();
    }
    quib_test::TestModules mods_;
};

TEST_F(ConfigModuleTest, ModuleSectionsReachTheirModuleInFileOrder) {
    ASSERT_EQ(read("module redir/2 { first\n  # kept\n# dropped\n\n\trule x;  \n}\n"
                   "module lang/7 {\n}\n"
                   "module absent {\nx\n}\n"
                   "module vary {\ny\n   }\n"),
              0)
        << err_;
    const std::vector<std::string> want = {
        "redir beg 2", "redir line 2 [ first]", "redir line 2 [  # kept]",
        "redir line 2 [\trule x;  ]", "redir end 2", "lang/7 beg 0", "lang/7 end 0",
        "vary beg 0", "vary line 0 [y]", "vary end 0",
    };
    EXPECT_EQ(calls, want);
    EXPECT_TRUE(printed("Config redir / 2\n"));
    EXPECT_TRUE(printed("send ` first' to `redir'.\n"));
    EXPECT_TRUE(printed("Done with redir / 2\n"));
    EXPECT_TRUE(printed("Module absent not found\n"));
    EXPECT_FALSE(printed("Config lang")) << "an empty body echoes nothing";
}

TEST_F(ConfigModuleTest, CheckingReaderDeliversNothing) {
    EXPECT_EQ(check("module redir {\nline\n}\n"), 0);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
