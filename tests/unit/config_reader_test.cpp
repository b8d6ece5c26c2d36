// The configuration language: what is accepted and rejected, errors with
// their file and line, includes, module sections and the checking reader.
#include "config/read_errors.h"
#include "config_test_util.h"

#include <cstring>

using cfgtest::ConfigTest;

namespace {

struct Case {
    const char *name;
    const char *text;
    int line;   // 0: accepted; else the error line
    const char *token;
    bool unknown = false;  // a word where a directive belongs
};

const Case kCases[] = {
    {"comment after statement", "http_port 3128 # main\n", 0, nullptr},
    {"semicolon ends nothing", "http_port 3128;\n", 1, ";"},
    {"comments after a statement", "# one\nhttp_port 1\n   # two\n\n", 0, nullptr},
    {"keyword any case", "LOGFILE /tmp/x\nHttp-Port 8080\n", 0, nullptr},
    {"underscore form of dash-only keyword", "icons_host h\n", 1, "icons_host", true},
    {"keyword must be whole token", "logfiles x\n", 1, "logfiles", true},
    {"unknown directive after a good one", "http_port 1\n\ncache_mem 5\n", 3, "cache_mem", true},
    {"group on one line", "group lan { networks 10.0.0.0/8; }\n", 2, ""},
    {"group closed on next line", "group lan { networks 10.0.0.0/8;\n}\n", 0, nullptr},
    {"group brace on later line", "group lan\n{\nnetworks 10/8;\n}\n", 0, nullptr},
    {"number is not a word", "userid 500\n", 1, "500"},
    {"pidfile needs a word", "pidfile 1234\n", 1, "1234"},
    {"suffix makes a word", "http_port 1kb\n", 1, "1kb"},
    {"keyword is not a word", "pidfile logfile\n", 1, "logfile"},
    {"networks is a keyword at top", "pidfile networks\n", 1, "networks"},
    {"denytime with semicolon", "group g {\ndenytime mon:fri 0800:1700;\n}\n", 2, ";"},
    {"denytime without semicolon", "group g {\ndenytime mon:fri 0800:1700\n}\n", 0, nullptr},
    {"badports without commas", "group g {\nbadports 1 2;\n}\n", 2, "2"},
    {"badports with commas", "group g {\nbadports 1, 2;\n}\n", 0, nullptr},
    {"badports ranges", "group g {\nbadports [8000:8080], [ 1 : 1023 ];\n}\n", 0, nullptr},
    {"module braces on one line", "module lang {}\n", 0 /* set below */, ""},
    {"peer access text then parent", "peer p 3128 3130 {\npeer_access a b; parent;\n}\n", 2,
     " parent"},
    {"peer access value", "acl a src_ip 10/8\npeer p 3128 3130 {\npeer_access a !a;\nparent;\n}\n",
     0, nullptr},
    {"storage statements", "storage {\npath /tmp/s; size auto; offset 4k;\n}\n", 0, nullptr},
    {"storage needs a statement", "storage {\n}\n", 2, "}"},
    {"http rules alternate once", "group g {\nhttp {\nallow dstdomain a;\ndeny dstdomain b;\n"
     "allow dstdomain c;\n}\n}\n", 5, "allow"},
    {"http rules deny then allow", "group g {\nhttp { deny dstdomain b; allow dstdomain *; }\n}\n",
     0, nullptr},
    {"include: alone in http section", "group g {\nhttp { allow dstdomain include: ; }\n}\n", 2,
     "include:"},
    {"mask length above 32", "local_networks 10.0.0.0/33\n", 1, "10.0.0.0/33"},
    {"top-level sibling", "sibling\n", 1, "sibling"},
    {"logfile braces", "logfile /tmp/l { 3 1m } buffered\n", 0, nullptr},
    {"refresh pattern form", "refresh_pattern a 10 20% 30\n", 0, nullptr},
    {"refresh pattern needs numbers", "refresh_pattern a x 20% 30\n", 1, "x"},
    {"carriage return ends in a word", "http_port 3128\r\n", 1, "3128\r"},
    {"no argument flag", "force_http11\nalways_check_freshness\n", 0, nullptr},
    {"flag with argument", "force_http11 yes\n", 1, "yes"},
    {"acl text may hold anything", "acl a urlregex ^http://[a-z]{2};#x\n", 0, nullptr},
    {"end of file inside module", "module m {\nline\n", 0, ""},
};

}  // namespace

TEST_F(ConfigTest, AcceptsAndRejectsExactlyTheLanguage) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Only the checking reader runs here, so the accepted cases leave no settings behind for
        // the next one.
        const int rc = check(c.text);
        const bool expect_error = c.line != 0 || c.token != nullptr;
        EXPECT_EQ(rc != 0, expect_error) << err_;
        if (c.line != 0) {
            // For the cache_mem case this gives the path of quib.cfg followed by :3: unknown
            // directive "cache_mem" and a newline. The whole of err_ is compared, so a second
            // message would fail the case.
            const std::string want = dir_ + "/quib.cfg:" + std::to_string(c.line) +
                                     (c.unknown ? ": unknown directive \"" : ": error on \"") +
                                     c.token + "\"\n";
            EXPECT_EQ(err_, want);
        }
        EXPECT_EQ(out_, "") << "the checking reader prints nothing";
    }
}

// A file cut to nothing would start a server with every default: refused.
TEST_F(ConfigTest, FileWithoutStatementIsRefused) {
    // The last text has no newline, so the comment is ended by the end of the file.
    for (const char *text : {"", "\n\n", "# one\n\n   # two\n\n", "  \t# only a comment"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(check(text), 0);
        EXPECT_NE(err_.find("no statement in the file (empty configuration)"), std::string::npos) << err_;
        EXPECT_NE(read(text), 0);
    }
}

TEST_F(ConfigTest, ReadconfigReportsSuccessAndErrors) {
    EXPECT_EQ(read("http_port 8080\n"), 0);
    EXPECT_TRUE(printed("Parser returned 0, 0 errors found\n"));
    EXPECT_EQ(read("\n\nhttp_port x\n"), 1);
    EXPECT_EQ(err_, dir_ + "/quib.cfg:3: error on \"x\"\n");

    ::testing::internal::CaptureStderr();
    // Calls readconfig directly, because read() would first write the file that has to be missing.
    // The test therefore captures stderr itself.
    EXPECT_NE(readconfig((dir_ + "/missing.cfg").c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "readconfig: can't open " + dir_ + "/missing.cfg: " + std::strerror(ENOENT) + "\n");
    ::testing::internal::CaptureStderr();
    // On Linux a directory can be opened for reading and only the read fails, so it has to be told
    // apart from a file with nothing in it.
    EXPECT_NE(readconfig(dir_.c_str()), 0) << "a directory is not an empty configuration";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "readconfig: can't open " + dir_ + ": " + std::strerror(EISDIR) + "\n");
    EXPECT_NE(check_config(dir_.c_str()), 0);
}

TEST_F(ConfigTest, ErrorsComeBackAsValuesWithFileAndLine) {
    // The error sits in the included file, so both the file name and the line must come from there
    // and not from the include statement.
    write("a.cfg", "icp_port 1111\n\nhttp_port x\n");
    const std::string top = write("quib.cfg", "http_port 1\ninclude " + dir_ + "/a.cfg\n");
    // The same file goes through both readers, which must return identical errors whether or not
    // they act on the statements.
    for (const bool act : {false, true}) {
        SCOPED_TRACE(act ? "reading" : "checking");
        ::testing::internal::CaptureStderr();
        const quib::config::ConfigErrors errors = act ? quib::config::read_configuration(top.c_str())
                                                      : quib::config::check_configuration(top.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the caller prints";
        // Must be an ASSERT: errors[0] below would be out of range on an empty list.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].file, dir_ + "/a.cfg");
        EXPECT_EQ(errors[0].line, 3);
        EXPECT_EQ(errors[0].message, "error on \"x\"");
        // The text form adds the separators and the newline to the three fields, giving the line
        // that readconfig leaves in err_.
        EXPECT_EQ(quib::config::error_texts(errors), dir_ + "/a.cfg:3: error on \"x\"\n");
    }
    // An empty list is the sign of success.
    EXPECT_TRUE(quib::config::check_configuration(write("ok.cfg", "http_port 2\n").c_str()).empty());
}

TEST_F(ConfigTest, CheckModeChangesNothing) {
    write("inc.cfg", "icp_port 9999\n");
    // Mixes a plain setting, an include, two lists and a storage, so that each way of storing
    // something gets a chance to leak out of the checking reader.
    const std::string text = "http_port 8080\ninclude " + dir_ + "/inc.cfg\nacl a src_ip 10/8\n"
                             "group g {\nnetworks 10/8;\n}\nstorage {\npath /x;\n}\n";
    EXPECT_EQ(check(text), 0);
    // 3128 and 3130 are the defaults; 8080 or 9999 would mean that the check had stored a value,
    // the second one from inside the include.
    EXPECT_EQ(quib::building().http_port, 3128);
    EXPECT_EQ(quib::building().icp_port, 3130);
    EXPECT_EQ(quib::building().named_acls, nullptr);
    EXPECT_EQ(quib::building().groups, nullptr);
    EXPECT_EQ(storages, nullptr);
    // Reading the same text for real shows that its statements do change these settings, so the
    // checks above are not met by a text without effect.
    EXPECT_EQ(read(text), 0);
    EXPECT_EQ(quib::building().http_port, 8080);
    EXPECT_EQ(quib::building().icp_port, 9999);
}

TEST_F(ConfigTest, IncludeResumesOuterFileAndCountsLines) {
    write("a.cfg", "icp_port 1111\n\nhttp_port x\n");
    EXPECT_EQ(read("http_port 1\ninclude " + dir_ + "/a.cfg\n"), 1);
    EXPECT_EQ(err_, dir_ + "/a.cfg:3: error on \"x\"\n");
    write("b.cfg", "icp_port 2222\n");
    EXPECT_EQ(read("include " + dir_ + "/b.cfg\n\nhttp_port y\n"), 1);
    EXPECT_EQ(err_, dir_ + "/quib.cfg:3: error on \"y\"\n");
    EXPECT_EQ(read("include " + dir_ + "/b.cfg\nhttp_port 4444\n"), 0);
    EXPECT_EQ(quib::building().icp_port, 2222);
    EXPECT_EQ(quib::building().http_port, 4444);
}

TEST_F(ConfigTest, IncludeDepthLimit) {
    // inc1 .. inc10 nest ten deep and are accepted; an eleventh level is not.
    for (int i = 1; i <= 11; ++i) {
        // Each file includes the next one, and only inc11 holds a setting.
        const std::string next = i < 11 ? "include " + dir_ + "/inc" + std::to_string(i + 1) +
                                              ".cfg\n"
                                        : "http_port 7\n";
        write("inc" + std::to_string(i) + ".cfg", next);
    }
    // Replaces the tenth link with a setting, which ends the chain at ten files. The value 10 then
    // proves that the innermost file was reached.
    write("inc10.cfg", "http_port 10\n");
    EXPECT_EQ(read("include " + dir_ + "/inc1.cfg\n"), 0);
    EXPECT_EQ(quib::building().http_port, 10);
    // Puts the link to inc11 back, which makes the chain one level too deep.
    write("inc10.cfg", "include " + dir_ + "/inc11.cfg\n");
    EXPECT_EQ(read("include " + dir_ + "/inc1.cfg\n"), 1);
    // Include failures carry no file and line and end without a newline. The message for a file
    // that cannot be opened gives the errno as a number, not as text.
    EXPECT_EQ(err_, "Includes nested too deeply");
    EXPECT_EQ(read("include " + dir_ + "/nope.cfg\n"), 1);
    EXPECT_EQ(err_, "Unable to include file " + dir_ + "/nope.cfg: " + std::to_string(ENOENT));
}

TEST_F(ConfigTest, SectionCannotSpanFiles) {
    // The file ends inside the group. The brace that follows in the outer file must not close it.
    write("open.cfg", "group g {\nnetworks 10/8;\n");
    EXPECT_NE(read("include " + dir_ + "/open.cfg\n}\n"), 0);
}

TEST_F(ConfigTest, ModuleSectionsWithoutModulesAreDiscardedInOrder) {
    // A section for a module that does not exist is no error: its lines are dropped and the
    // reading goes on. The last brace has blanks on both sides and still ends its section.
    EXPECT_EQ(read("http_port 1\nmodule redir/2 {\n  # reaches the module\n# comment\n\n"
                   "rule x;\n}\nmodule lang {\n}\nmodule err {\nline\n  }  \nhttp_port 2\n"),
              0);
    EXPECT_TRUE(printed("Module redir not found\n"));
    EXPECT_TRUE(printed("Module err not found\n"));
    EXPECT_FALSE(printed("Module lang not found")) << "an empty body echoes nothing";
    EXPECT_LT(out_.find("Module redir"), out_.find("Module err"));
    // The later http_port wins, which shows that statements after the module sections are carried
    // out.
    EXPECT_EQ(quib::building().http_port, 2);
}

// The first text gives its length, 15, because a plain string constructor would stop at the zero
// byte. The mask length 4294967304 is 2^32 + 8, so cut to 32 bits it would pass for a valid /8.
TEST_F(ConfigTest, MalformedInputIsRefusedWithoutHarm) {
    // Texts the language refuses; both readers must refuse them alike.
    const std::string cases[] = {
        std::string("http_port \0 12\n", 15),
        "group g {\n" + std::string(100000, 'x') + "\n",
        "}}}}{{{{\n",
        "local_networks 10/4294967304\n",
        "local_networks 10.0.0.0/99999999999999999999\n",
        "peer\n",
        "module\n",
        "module m\n",
        "include\n",
        "acl\n",
        std::string("\xff\xfe\x01\x02 \x7f\n"),
        "group g {\nbadports [1:2:3], [;\n}\n",
        "group g {\nhttp {\n}\n}\n",
        "group g {\nhttp { allow dstdomain ; }\n}\n",
    };
    for (const std::string &text : cases) {
        // One text holds 100000 letters, so only its first 40 characters go into the trace.
        SCOPED_TRACE(text.substr(0, 40));
        const int checked = check(text);
        EXPECT_EQ(read(text), checked) << "both readers agree";
        EXPECT_NE(checked, 0) << "refused";
        // A reading that fails late may already have stored something, which must not reach the
        // next text.
        reset_config();
    }
}
