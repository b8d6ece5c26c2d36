// The lang plug-in's entry points, called as the core calls them: the
// library is opened and its symbols looked up by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "quib/module.h"

namespace {

// Opens the plug-in and calls it through looked-up pointers, as configure() and run_output() do.
// The library stays open between tests, so its configuration would carry over if TearDown did not
// start a new one.
class LangModule : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen(QBLANG_PATH, RTLD_NOW);
        ASSERT_NE(handle_, nullptr) << dlerror();
        // module_type is a variable, not a function: dlsym gives its address, and the type is read
        // through it.
        auto *type = static_cast<unsigned char *>(dlsym(handle_, "module_type"));
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(*type, MODULE_OUTPUT);
        load_ = reinterpret_cast<mod_load_fn>(dlsym(handle_, "mod_load"));
        beg_ = reinterpret_cast<mod_config_beg_fn>(dlsym(handle_, "mod_config_beg"));
        config_ = reinterpret_cast<mod_config_fn>(dlsym(handle_, "mod_config"));
        end_ = reinterpret_cast<mod_config_end_fn>(dlsym(handle_, "mod_config_end"));
        output_ = reinterpret_cast<output_fn>(dlsym(handle_, "output"));
        compare_ = reinterpret_cast<compare_u_agents_fn>(dlsym(handle_, "compare_u_agents"));
        ASSERT_TRUE(load_ && beg_ && config_ && end_ && output_ && compare_);
        load_();
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/lang_module_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // rq_ has no initializer; zeroing it leaves av_pairs null, which run_output() and TearDown
        // then pass to free_av_list.
        std::memset(&rq_, 0, sizeof rq_);
    }
    void TearDown() override {
        beg_(0);
        free_av_list(rq_.av_pairs);
        std::filesystem::remove_all(dir_);
    }
    // Plays one whole reading of the configuration: begin, the lines in order, end. Each line is
    // copied because the entry takes a writable char pointer and the list's strings are const.
    void configure(std::initializer_list<std::string> lines) {
        beg_(0);
        for (std::string line : lines) config_(line.data(), 0);
        end_(0);
    }
    std::string write_table(const std::string &text) {
        const std::string path = dir_ + "/table.txt";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the module opens the path.
        std::ofstream(path) << text;
        return path;
    }
    // The Content-Type and body of an answer after the output entry.
    std::pair<std::string, std::string> run_output(const char *type, const std::string &body,
                                                   const char *agent) {
        // Drops the agent of the previous call, so one test can run many answers. A null agent
        // leaves the request without a User-Agent header.
        free_av_list(rq_.av_pairs);
        rq_.av_pairs = nullptr;
        if (agent) put_av_pair(&rq_.av_pairs, "User-Agent:", agent);
        output_object obj{};
        // The status line travels as the first pair of the header list, with the protocol as its
        // name and the status as its value.
        put_av_pair(&obj.headers, "HTTP/1.0", "200 OK");
        put_av_pair(&obj.headers, "Content-Type:", type);
        // One byte more than the body, so that an empty body still asks for a buffer of size 1.
        obj.body = alloc_buff(static_cast<int>(body.size()) + 1);
        attach_data(body.data(), static_cast<int>(body.size()), obj.body);
        int flags = 0;
        // Descriptor -1 stands in for the client, since the module should change the object in
        // place and not write. Result 0 with flags 0 leaves the sending to the caller.
        EXPECT_EQ(output_(-1, &obj, &rq_, &flags), 0);
        EXPECT_EQ(flags, 0);
        // Both values are copied into strings before the header list and the buffer chain are
        // freed.
        std::pair<std::string, std::string> out{attr_value(obj.headers, "Content-Type"),
                                                std::string(obj.body->data, obj.body->used)};
        free_av_list(obj.headers);
        free_chain(obj.body);
        return out;
    }

    void *handle_ = nullptr;
    mod_load_fn load_ = nullptr;
    mod_config_beg_fn beg_ = nullptr;
    mod_config_fn config_ = nullptr;
    mod_config_end_fn end_ = nullptr;
    output_fn output_ = nullptr;
    compare_u_agents_fn compare_ = nullptr;
    std::string dir_;
    request rq_;
};

TEST_F(LangModule, LabelsAndRecodesTextAnswersForTheClientsCharset) {
    // The table swaps C1 and E1. The line for 41 lies below the upper half and is ignored, so
    // A\xC1\xE1\xC2 becomes A\xE1\xC1\xC2: the A and the unlisted C2 keep their values.
    const std::string table = write_table("C1 E1\n41 61\nE1 C1\n");
    configure({"CharsetAgent koi8-r RuAgent", "CharsetRecodeTable koi8-r " + table,
               "default_charset windows-1251"});
    // A row gives the type and agent sent in, and the type and body expected back. The body sent
    // in is the same for all rows.
    struct Case {
        const char *type;
        const char *agent;
        const char *want_type;
        const char *want_body;
    } cases[] = {
        {"text/html", "Mozilla RuAgent/1", "text/html; charset=koi8-r", "A\xE1\xC1\xC2"},
        {"text/plain", "RuAgent", "text/plain; charset=koi8-r", "A\xE1\xC1\xC2"},
        // only the default charset: labelled, not recoded
        {"text/html", "OtherAgent", "text/html; charset=windows-1251", "A\xC1\xE1\xC2"},
        // already named, not text, no agent: untouched
        {"text/html; CHARSET=utf-8", "RuAgent", "text/html; CHARSET=utf-8", "A\xC1\xE1\xC2"},
        {"image/gif", "RuAgent", "image/gif", "A\xC1\xE1\xC2"},
        {"text/html", nullptr, "text/html", "A\xC1\xE1\xC2"},
        // agent substrings are case-sensitive
        {"text/html", "ruagent", "text/html; charset=windows-1251", "A\xC1\xE1\xC2"},
    };
    for (const Case &c : cases) {
        auto [type, body] = run_output(c.type, "A\xC1\xE1\xC2", c.agent);
        EXPECT_EQ(type, c.want_type) << c.type << " / " << (c.agent ? c.agent : "-");
        EXPECT_EQ(body, c.want_body) << c.type << " / " << (c.agent ? c.agent : "-");
    }
}

TEST_F(LangModule, WithoutDefaultUnknownAgentsAreLeftAlone) {
    // With no default_charset line, an agent that matches no CharsetAgent has no charset to fall
    // back on, so its type stays bare.
    configure({"CharsetAgent koi8-r RuAgent"});
    auto [type, body] = run_output("text/html", "\xC1", "Other");
    EXPECT_EQ(type, "text/html");
    // a charset without a recode table labels but keeps the bytes
    std::tie(type, body) = run_output("text/html", "\xC1", "RuAgent");
    EXPECT_EQ(type, "text/html; charset=koi8-r");
    EXPECT_EQ(body, "\xC1");
}

TEST_F(LangModule, UnreadableTableKeepsIdentity) {
    // Two lines that cannot supply a table: one names a file that does not exist, the other has a
    // charset name but no path. The agent line before them must still take effect.
    configure({"CharsetAgent koi8-r RuAgent",
               "CharsetRecodeTable koi8-r " + dir_ + "/missing.txt",
               "CharsetRecodeTable only-a-name"});
    auto [type, body] = run_output("text/html", "\xC1\xFF", "RuAgent");
    EXPECT_EQ(type, "text/html; charset=koi8-r");
    EXPECT_EQ(body, "\xC1\xFF");
    // A table line without a path must not leave a charset of that name in the list.
    EXPECT_EQ(lookup_charset_by_name(charsets, const_cast<char *>("only-a-name")), nullptr);
}

TEST_F(LangModule, AgentLinesOfOneCharsetAddUp) {
    // The first two lines differ in the case of the keyword and of the charset name, yet they feed
    // one record. Its agents keep the order of the lines.
    configure({"charsetagent koi8-r AgentA", "CharsetAgent KOI8-R AgentB",
               "CharsetAgent cp1251 WinAgent"});
    charset *cs = lookup_charset_by_name(charsets, const_cast<char *>("koi8-r"));
    ASSERT_NE(cs, nullptr);
    ASSERT_NE(cs->agents, nullptr);
    EXPECT_STREQ(cs->agents->string, "AgentA");
    ASSERT_NE(cs->agents->next, nullptr);
    EXPECT_STREQ(cs->agents->next->string, "AgentB");

    char a[] = "x AgentA", b[] = "AgentB y", w[] = "WinAgent", none[] = "Lynx";
    // Agents are equal when they lead to the same charset: AgentA and AgentB both give koi8-r,
    // while WinAgent gives cp1251. A known agent differs from an unknown one, two unknown ones are
    // equal, and a null agent compares equal.
    EXPECT_EQ(compare_(a, b), 1);
    EXPECT_EQ(compare_(a, w), 0);
    EXPECT_EQ(compare_(a, none), 0);
    EXPECT_EQ(compare_(none, none), 1);
    EXPECT_EQ(compare_(nullptr, w), 1);
    // Through the core, which asks the module it loaded (none here): equal.
    EXPECT_EQ(Compare_Agents(a, w), 1);
}

TEST_F(LangModule, EmptyListComparesEqualAndConfigurationReplacesTheList) {
    configure({"CharsetAgent koi8-r AgentA"});
    char a[] = "AgentA", b[] = "Other";
    EXPECT_EQ(compare_(a, b), 0);
    // A reading without lines empties the list, so the same two agents that differed above now
    // compare equal.
    configure({});
    EXPECT_EQ(charsets, nullptr);
    EXPECT_EQ(compare_(a, b), 1);
    // The default charset is a fresh charset put before one of the same name.
    configure({"CharsetAgent koi8-r AgentA", "default_charset koi8-r"});
    ASSERT_NE(charsets, nullptr);
    EXPECT_STREQ(charsets->name, "koi8-r");
    // The head is the record made for default_charset and has no agents; the one holding AgentA
    // stays behind it under the same name.
    EXPECT_EQ(charsets->agents, nullptr);
    ASSERT_NE(charsets->next, nullptr);
    EXPECT_NE(charsets->next->agents, nullptr);
}

}  // namespace
