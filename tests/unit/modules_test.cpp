// Module loading and the hook chains, against the fixture plug-ins in
// tests/fixtures (real shared libraries loaded with the real loader).
// The ACL records carry the PCRE2 POSIX regex_t, which cannot share a
// translation unit with <regex.h>: keep GoogleTest off it.
#define GTEST_HAS_POSIX_RE 0

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <initializer_list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/acl_build.h"
#include "config/acl_types.h"
#include "config/module_sections.h"
#include "core/listen_list.h"
#include "debug_log_capture.h"
#include "modules/hooks.h"
#include "modules/loader.h"
#include "modules/registry.h"
#include "quib/config.h"

namespace fs = std::filesystem;
using quib_test::DebugLogCapture;
using quib_test::TempDir;

namespace {

// A modules directory holding copies of fixtures under the names given
// (the loader takes the files in name order).
class ModulesDir {
public:
    // The mode is set explicitly because a directory made under the process's umask may come out
    // group-writable, and the loader refuses such a directory whole. Files are copied in list
    // order, but load order comes from the names given, so tests choose names like a.so and b.so
    // to fix it.
    explicit ModulesDir(std::initializer_list<std::pair<const char *, const char *>> files = {}) {
        fs::create_directory(path());
        fs::permissions(path(), fs::perms(0755));
        for (const auto &[fixture, name] : files) add(fixture, name);
    }
    std::string path() const { return tmp_.file("modules"); }
    std::string file(const std::string &name) const { return path() + "/" + name; }
    // Copies a built fixture under a new name and sets its mode, so a test can change the mode or
    // owner of its copy without touching the fixture. An existing file of that name is replaced.
    void add(const std::string &fixture, const std::string &name) {
        fs::copy_file(std::string(QUIB_FIXTURE_DIR) + "/" + fixture + ".so", file(name),
                      fs::copy_options::overwrite_existing);
        fs::permissions(file(name), fs::perms(0755));
    }
private:
    TempDir tmp_;
};

// Loads dir afresh and returns what the loader printed.
std::string load(const std::string &dir, int *rc = nullptr) {
    // Forgetting comes first so that modules of an earlier load, and their place in the chain,
    // cannot mix with this one. It is done before the capture starts, which keeps anything printed
    // while forgetting out of the returned text.
    quib::modules::forget_loaded_modules();
    testing::internal::CaptureStdout();
    const int result = quib::modules::load_modules_from(dir.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    // The loader's result is 0 even when single libraries were refused, and 1 when the directory
    // itself could not be used, so callers that care pass rc.
    if (rc) *rc = result;
    return out;
}

// Looks the module up by its registered name, not its file name, and asks its own library handle
// for the variable. The result points into the loaded library, so reading through it gives the
// current counter value. It is null when the module is not registered or has no such symbol. T is
// not checked against the real type, so the caller must name the right one.
template <typename T> T *symbol(const char *module, const char *name) {
    module_common *m = find_module(module);
    return m ? static_cast<T *>(dlsym(m->handle, name)) : nullptr;
}

// Follows the global chain from its head, so the names come out in the order the modules were
// registered. A module without a name appears as an empty string.
std::vector<std::string> chain_names() {
    std::vector<std::string> names;
    for (module_common *m = global_mod_chain; m; m = m->next_global) names.push_back(m->name);
    return names;
}

// Both ends of a connected local stream socket.
struct SocketPair {
    // Both start at -1 so that the destructor closes nothing if socketpair fails. The code under
    // test writes to fd[0], and the test reads from fd[1].
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd) if (f >= 0) close(f);
    }
    std::string received() {
        // Ending the write side makes read return 0 once the buffered bytes are taken; without it
        // the loop would block waiting for more. Call this after the last write, since fd[0]
        // cannot send afterwards. The texts here are short enough to wait in the socket buffer
        // until they are read.
        shutdown(fd[0], SHUT_WR);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd[1], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        return text;
    }
};

// A group whose module lists name the given "name[/instance]" words.
struct TestGroup {
    group g{};
    TestGroup(const std::vector<std::string> &redirs, const std::vector<std::string> &auths) {
        // GoogleTest allows one stdout capture at a time, so a TestGroup must not be built while a
        // test is capturing.
        testing::internal::CaptureStdout();  // the list builder echoes the entries
        g.redir_mods = quib::acl::make_mod_list(redirs, true);
        g.auth_mods = quib::acl::make_mod_list(auths, false);
        testing::internal::GetCapturedStdout();
    }
    // Gives back the references taken by the constructor. A request that borrows one of these
    // lists must stop using it before the group goes.
    ~TestGroup() {
        quib::acl::unref_mod_list(g.redir_mods);
        quib::acl::unref_mod_list(g.auth_mods);
    }
};

// The copy comes from xmalloc, with one byte more than strlen for the terminator, so it can be
// stored in request fields that are later released with xfree.
char *dup(const char *s) {
    auto *p = static_cast<char *>(xmalloc(static_cast<int>(std::strlen(s) + 1), "test"));
    std::strcpy(p, s);
    return p;
}

}  // namespace

TEST(ModuleLoader, PrintsEachStepAndSkipsBadLibraries) {
    // The letter prefixes fix the load order, so that expected output can run across several
    // libraries. Three of the six are meant to fail, and they sit before and between good ones to
    // show that a failure does not end the loading.
    ModulesDir dir({{"fx_bad_type", "a_bad_type.so"},
                    {"fx_err_answer", "b_err_answer.so"},
                    {"fx_no_type", "c_no_type.so"},
                    {"fx_not_so", "d_not_so.so"},
                    {"fx_err_stop", "e_err_stop.so"},
                    {"fx_recorder", "f_recorder.so"}});
    int rc = -1;
    const std::string out = load(dir.path(), &rc);
    EXPECT_EQ(rc, 0);
    const std::string d = dir.path();
    // rfind with position 0 can match at the very start and nowhere else, so this tests that the
    // output begins with the line.
    EXPECT_EQ(out.rfind("Loading modules from " + d + "\n", 0), 0u) << out;
    // One string covers the first three libraries, so it also proves their order and that nothing
    // is printed between them. It stops at the path of the third, because the text that follows
    // comes from the dynamic linker and differs between platforms.
    EXPECT_NE(out.find("Loading module " + d + "/a_bad_type.so\n (Unknown module type. Unload it)\n"
                       "Loading module " + d + "/b_err_answer.so\n"
                       "Insert module 'ErrAnswer'\nModule: Answers errors (Error handling)\n"
                       "Loading module " + d + "/c_no_type.so\n*** loading error: " + d +
                       "/c_no_type.so: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("can't find symbolic name `module_type': "), std::string::npos) << out;
    EXPECT_NE(out.find("Loading module " + d + "/d_not_so.so\n*** loading error: " + d +
                       "/d_not_so.so: "),
              std::string::npos)
        << out;
    // Without module_info only the label follows the insert line; mod_load's
    // own output comes between the insert line and the description.
    EXPECT_NE(out.find("Insert module 'ErrStop'\n(Error handling)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Insert module 'Recorder'\nrecorder: mod_load 1\n"
                       "Module: Records calls (Logger)\n"),
              std::string::npos)
        << out;

    // The libraries that failed leave no entry behind, and the rest keep the order of their file
    // names.
    EXPECT_EQ(chain_names(), (std::vector<std::string>{"ErrAnswer", "ErrStop", "Recorder"}));
    EXPECT_EQ(*symbol<int>("Recorder", "recorder_loads"), 1);
    // Names are matched without regard to case. The two lookups must give the same record, and the
    // counter read just above shows that it is not null.
    EXPECT_EQ(find_module("RECORDER"), find_module("recorder"));
    EXPECT_EQ(find_module("NoType"), nullptr);
    EXPECT_EQ(find_module("BadType"), nullptr);
    // The module exists but is a logger, so a lookup for authentication modules must not return
    // it.
    EXPECT_EQ(find_auth_module("Recorder"), nullptr);
    module_common *err = find_module("errstop");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->type, MODULE_ERR);
    // A module without module_info has an empty string here, not a null pointer, so code can print
    // it without a test.
    EXPECT_STREQ(err->info, "");
}

TEST(ModuleLoader, EmptyAndMissingDirectories) {
    ModulesDir empty;
    int rc = -1;
    // A directory without plug-ins is worth a warning: the server runs bare.
    EXPECT_EQ(load(empty.path(), &rc), "Loading modules from " + empty.path() +
                                           "\nload_modules(): WARNING: no plug-in in " +
                                           empty.path() + ", running without modules.\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(global_mod_chain, nullptr);
    // Every chain finds nothing to call.
    int flags = 7;
    // The flags start at 7 so that the check for 0 proves the chain clears what the caller left
    // there, even with no module to call.
    call_err_chain(0, "r", "d", 1, 0, nullptr, &flags);
    EXPECT_EQ(flags, 0);
    char a[] = "Mozilla", b[] = "Lynx";
    // With no module to ask, the answer is 1 although the two agents differ.
    EXPECT_EQ(Compare_Agents(a, b), 1);
    // The group names modules that are not loaded. The chains must pass over such names and return
    // 0, which lets the request go on.
    TestGroup g({"Redir/1"}, {"Gate"});
    request rq{};
    EXPECT_EQ(call_redir_chain(0, &g.g, &rq, &flags), 0);
    EXPECT_EQ(call_auth_chain(0, &g.g, &rq, &flags), 0);
    EXPECT_EQ(call_match_headers_chain(nullptr, &rq, nullptr), 0);

    const std::string missing = empty.path() + "/nowhere";
    // A directory that cannot be read is an error with result 1, unlike the empty one above, which
    // gives a warning and 0.
    EXPECT_EQ(load(missing, &rc),
              "Loading modules from " + missing + "\nCan't glob on " + missing + "\n");
    EXPECT_EQ(rc, 1);
}

// Code from a place others can write to runs with the server's rights: such
// a directory or library is refused with the loading-error line.
TEST(ModuleLoader, RefusesWhatOthersCanWrite) {
    ModulesDir dir({{"fx_err_stop", "a.so"}, {"fx_recorder", "b.so"}, {"fx_err_answer", "c.so"}});
    // Mode 0775 adds group write to one library only, so the refusal must fall on that file while
    // b.so beside it still loads.
    fs::permissions(dir.file("a.so"), fs::perms(0775));
    // Changing a file's owner needs root, so the ownership part runs only then. For another user
    // c.so stays an ordinary library and nothing is checked about it.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(dir.file("c.so").c_str(), 65534, 65534), 0);
    }
    std::string out = load(dir.path());
    EXPECT_NE(out.find("*** loading error: " + dir.file("a.so") + ": 1: writable by group or "
                       "others, not loaded\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(find_module("ErrStop"), nullptr);
    EXPECT_NE(find_module("Recorder"), nullptr);
    if (root) {
        EXPECT_NE(out.find("*** loading error: " + dir.file("c.so") +
                           ": 1: owned by another user, not loaded\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(find_module("ErrAnswer"), nullptr);
    }

    // Now the directory itself is open to others. The loader must give up on all of it, including
    // b.so, which loaded a moment ago; the empty chain at the end also shows that the earlier
    // modules were forgotten.
    fs::permissions(dir.path(), fs::perms(0777));
    int rc = 0;
    out = load(dir.path(), &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("*** loading error: " + dir.path() + ": 1: writable by group or others"),
              std::string::npos)
        << out;
    EXPECT_EQ(global_mod_chain, nullptr);
}

TEST(ModuleChains, LifecycleCallsReachEveryModule) {
    ModulesDir dir({{"fx_recorder", "a.so"}, {"fx_err_stop", "b.so"}});
    load(dir.path());
    // The run chain is called twice and the recorder prints its own count, so the lines ending in
    // 1 and 2 prove one call per pass. The exact comparison also shows that ErrStop, which is
    // loaded too, adds no output.
    testing::internal::CaptureStdout();
    call_mod_run_chain();
    call_mod_run_chain();
    call_mod_tick_chain();
    call_mod_reopen_chain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "recorder: mod_run 1\nrecorder: mod_run 2\nrecorder: first tick\n"
                   "recorder: mod_reopen 1\n");
    request rq{};
    call_mod_log_chain(42, &rq, nullptr);
    EXPECT_EQ(*symbol<int>("Recorder", "recorder_logs"), 1);
    EXPECT_EQ(*symbol<int>("Recorder", "recorder_last_elapsed"), 42);
    // Still 1 after the run, tick, reopen and log calls: none of them runs mod_load again.
    EXPECT_EQ(*symbol<int>("Recorder", "recorder_loads"), 1);

    // module sections reach the module through the reader's lookup
    config_module_target t{};
    // The lookup returns 1 when it has filled the target with the module and its config entry, and
    // 0 for an unknown name. It ignores case, as the section is asked for in capitals.
    ASSERT_EQ(find_module_for_section("RECORDER", &t), 1);
    EXPECT_EQ(t.module, find_module("Recorder"));
    EXPECT_NE(t.config, nullptr);
    EXPECT_EQ(find_module_for_section("Absent", &t), 0);
}

TEST(ModuleChains, ErrorChainEndsAfterStopOrAnswer) {
    {
        // The file names put the stopping module first. The second block swaps them, so the same
        // two modules are tried in both orders.
        ModulesDir dir({{"fx_err_stop", "a.so"}, {"fx_err_answer", "b.so"}});
        load(dir.path());
        SocketPair sp;
        int flags = 0;
        call_err_chain(sp.fd[0], "reason", "D", 8, 0, nullptr, &flags);
        EXPECT_EQ(flags, MODFLAG_STOP);  // the core still writes its page
        EXPECT_EQ(*symbol<int>("ErrStop", "err_stop_calls"), 1);
        EXPECT_EQ(*symbol<int>("ErrStop", "err_stop_last_code"), 8);
        // Never called, because the STOP flag from the module before it ended the chain. Nothing
        // reaches the socket either, as ErrStop writes no answer.
        EXPECT_EQ(*symbol<int>("ErrAnswer", "err_answer_calls"), 0);
        EXPECT_EQ(sp.received(), "");
    }
    {
        ModulesDir dir({{"fx_err_answer", "a.so"}, {"fx_err_stop", "b.so"}});
        // Loading again forgets the first pair, so the counters read below belong to this load.
        load(dir.path());
        SocketPair sp;
        request rq{};
        int flags = 0;
        call_err_chain(sp.fd[0], "reason", "D", 8, 0, &rq, &flags);
        // An answered error also ends the chain, so ErrStop stays at 0 calls. The body shows that
        // the code and the detail text reached the module: code 8 and D give \"code 8: D\".
        EXPECT_EQ(flags, MODFLAG_ANSWERED);
        EXPECT_EQ(*symbol<int>("ErrStop", "err_stop_calls"), 0);
        EXPECT_EQ(sp.received(),
                  "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\ncode 8: D");
    }
}

TEST(ModuleChains, RedirectorsByNameAndInstance) {
    ModulesDir dir({{"fx_redir", "a.so"}});
    load(dir.path());
    // The fixture adds a word with the instance number to this buffer at each call, so one string
    // compare checks which instances ran and in what order. The buffer lives in the library and
    // must be emptied before each step.
    char *trace = symbol<char>("Redir", "redir_trace");
    ASSERT_NE(trace, nullptr);
    struct Case {
        std::vector<std::string> mods;
        int result;
        int flags;
        const char *calls;
    };
    // Each row gives the modules, the chain's result, the flags left and the calls made. ANSWERED
    // alone does not end this chain: after Redir/1 sets it, redir/0 still runs. STOP ends it with
    // 1, and so does Redir/3 without setting a flag. A name that is not loaded, like Missing/0, is
    // passed over.
    const Case cases[] = {
        {{"Missing/0", "Redir/0"}, 0, 0, "redir/0 "},
        {{"Redir/1", "redir/0"}, 0, MODFLAG_ANSWERED, "redir/1 redir/0 "},
        {{"Redir/2", "Redir/0"}, 1, MODFLAG_ANSWERED | MODFLAG_STOP, "redir/2 "},
        {{"Redir/3", "Redir/0"}, 1, 0, "redir/3 "},
        {{"Redir/4"}, 0, MODFLAG_RECHECK, "redir/4 "},
    };
    for (const Case &c : cases) {
        trace[0] = '\0';
        TestGroup g(c.mods, {});
        request rq{};
        // A value that no row expects, so a chain that failed to set the flags would be noticed.
        int flags = 99;
        // The line with the return value is logged at debug level, which has to be switched on for
        // the capture to hold it.
        DebugLogCapture log(DEFAULT_VERBOSITY | LOG_DBG);
        EXPECT_EQ(call_redir_chain(0, &g.g, &rq, &flags), c.result) << c.calls;
        EXPECT_EQ(flags, c.flags) << c.calls;
        EXPECT_STREQ(trace, c.calls);
        if (c.mods[0] == "Missing/0") {
            EXPECT_NE(log.text().find("Redir/0 returned 0\n"), std::string::npos) << log.text();
        }
    }

    trace[0] = '\0';
    TestGroup control({"Redir/1", "Redir/0"}, {});
    request rq{};
    int flags = 0;
    // The control request chain ends at the first instance that handles the request: Redir/1 does,
    // so Redir/0 leaves no trace.
    EXPECT_EQ(call_redir_control_request_chain(0, &control.g, &rq, &flags), 1);
    EXPECT_STREQ(trace, "control/1 ");

    // The request's own reference to the list serves the later chains.
    trace[0] = '\0';
    TestGroup connect({"Redir/0", "Redir/5", "Redir/6"}, {});
    // The pointer is borrowed without taking a reference; the list still belongs to the group
    // connect. It is set back to null at the end of the test, because connect is destroyed before
    // rq.
    rq.redir_mods = connect.g.redir_mods;
    int so = 77;
    // Instance 5 supplies the socket 1234 and the chain ends there, so instance 6 is not asked.
    // The result is 0 even so; success is seen from so, which no longer holds 77.
    EXPECT_EQ(call_redir_connect_chain(&so, &rq, &flags), 0);
    EXPECT_EQ(so, 1234);
    EXPECT_STREQ(trace, "connect/0 connect/5 ");

    trace[0] = '\0';
    char original[] = "Server: origin";
    char *line = original;
    // Unlike the connect chain, this one goes through all three instances. Instance 6 puts a new
    // heap string in line, which the caller then owns and frees; the array it started from is on
    // the stack and must not be freed.
    EXPECT_EQ(call_redir_rewrite_header_chain(&line, &rq, nullptr), 0);
    EXPECT_STREQ(line, "X-Rewritten: 6");
    EXPECT_STREQ(trace, "rewrite/0 rewrite/5 rewrite/6 ");
    xfree(line);
    rq.redir_mods = nullptr;
}

TEST(ModuleChains, AuthenticationByGroupNames) {
    ModulesDir dir({{"fx_auth", "a.so"}});
    load(dir.path());
    // The first name is not loaded and is skipped; the second differs from the module's name in
    // case and is still found.
    TestGroup g({}, {"Nope", "gate"});
    request denied{};
    int flags = 0;
    // Without a login the module refuses, and the chain returns 1 with no flags set.
    EXPECT_EQ(call_auth_chain(0, &g.g, &denied, &flags), 1);
    EXPECT_EQ(flags, 0);
    request good{};
    good.url.login = dup("good");
    // A good login returns 0, asks for a recheck through the flags, and leaves the user name in
    // the request as a heap string, which the test frees along with the login.
    EXPECT_EQ(call_auth_chain(0, &g.g, &good, &flags), 0);
    EXPECT_EQ(flags, MODFLAG_RECHECK);
    EXPECT_STREQ(good.user, "good");
    EXPECT_EQ(*symbol<int>("Gate", "gate_calls"), 2);
    xfree(good.url.login);
    xfree(good.user);
}

namespace {

// Builds a page whose first header pair is the status line, with the protocol as its name. A null
// body leaves the object with headers alone. The caller frees the result with free_output_obj.
output_object *make_page(const char *body) {
    auto *obj = static_cast<output_object *>(xmalloc(sizeof(output_object), "test"));
    obj->headers = nullptr;
    obj->body = nullptr;
    put_av_pair(&obj->headers, "HTTP/1.0", "200 OK");
    put_av_pair(&obj->headers, "Content-Type:", "text/html");
    if (body) {
        obj->body = alloc_buff(4);  // small, so the body spans a chain
        // The hot pointer moves along as buffers are added, while obj->body keeps the head of the
        // chain. Passing obj->body itself would lose the start of the text.
        buff *hot = obj->body;
        store_in_hot_chain(body, static_cast<int>(std::strlen(body)), &hot);
    }
    return obj;
}

}  // namespace

TEST(OutputObject, WrittenAsStatusHeadersBlankLineAndBody) {
    ModulesDir dir;
    load(dir.path());
    SocketPair sp;
    request rq{};
    output_object *obj = make_page("<html>hello</html>");
    process_output_object(sp.fd[0], obj, &rq);
    free_output_obj(obj);
    // The page was built with HTTP/1.0, yet goes out as HTTP/1.1, and the buffers of the body are
    // joined without a gap.
    EXPECT_EQ(sp.received(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>hello</html>");
    process_output_object(sp.fd[0], nullptr, &rq);  // nothing, no crash
    free_output_obj(nullptr);
}

TEST(OutputObject, OutputModulesRewriteOrAnswer) {
    ModulesDir dir({{"fx_lang", "a.so"}});
    load(dir.path());
    {
        SocketPair sp;
        request rq{};
        output_object *obj = make_page(nullptr);
        process_output_object(sp.fd[0], obj, &rq);
        free_output_obj(obj);
        // The module adds its header before the page is written, so it stands after the page's own
        // headers and before the blank line.
        EXPECT_EQ(sp.received(),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Lang: seen\r\n\r\n");
    }
    {
        SocketPair sp;
        request rq{};
        // This method makes the fixture write its own answer. The page must then not be sent as
        // well, so the exact text below holds nothing of it.
        rq.method = dup("ANSWER");
        output_object *obj = make_page("body");
        process_output_object(sp.fd[0], obj, &rq);
        free_output_obj(obj);
        xfree(rq.method);
        EXPECT_EQ(sp.received(), "answered by lang\r\n");
    }
    {
        // No request (a refusal before parsing): written as built, unasked.
        SocketPair sp;
        output_object *obj = make_page("x");
        process_output_object(sp.fd[0], obj, nullptr);
        free_output_obj(obj);
        EXPECT_EQ(sp.received(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nx");
    }
    // The module named lang also compares agents.
    char a[] = "Mozilla/4", b[] = "Mozilla/5", c[] = "Lynx";
    // The result is what the module returned, 0 or 7, and not the 1 that comes back when no module
    // compares agents.
    EXPECT_EQ(Compare_Agents(a, b), 0);
    EXPECT_EQ(Compare_Agents(a, c), 7);
}

TEST(OutputObject, SendAvPairRefusesLineBreaks) {
    SocketPair sp;
    char name[] = "X-Test:", value[] = "ok", empty[] = "";
    char bad_value[] = "ok\r\nSet-Cookie: evil", bad_name[] = "X-A\nB:";
    // The result counts the bytes sent: 7 for the name with its colon, 1 for the space, 2 for the
    // value and 2 for the line end, 12 in all.
    EXPECT_EQ(send_av_pair(sp.fd[0], name, value), 12);
    EXPECT_EQ(send_av_pair(sp.fd[0], name, bad_value), -1);
    EXPECT_EQ(send_av_pair(sp.fd[0], bad_name, value), -1);
    EXPECT_EQ(send_av_pair(sp.fd[0], nullptr, value), -1);
    EXPECT_EQ(send_av_pair(sp.fd[0], name, nullptr), -1);
    // An empty name stands for the blank line that closes the headers: 2 bytes, with no value
    // needed. With a real name a null value is refused, as the line above shows.
    EXPECT_EQ(send_av_pair(sp.fd[0], empty, nullptr), 2);
    // The four refused calls must have sent nothing, not even the part before the line break.
    EXPECT_EQ(sp.received(), "X-Test: ok\r\n\r\n");
}

TEST(Charsets, AddLookupAndFree) {
    charset *list = nullptr;
    char koi[] = "koi8-r", win[] = "windows-1251";
    charset *k = add_new_charset(&list, koi);
    charset *w = add_new_charset(&list, win);
    ASSERT_TRUE(k && w);
    EXPECT_EQ(list, w);  // new ones go to the head
    EXPECT_EQ(w->next, k);
    add_to_string_list(&k->agents, "Linux");
    add_to_string_list(&w->agents, "Windows");
    add_to_string_list(&w->agents, "Win98");

    char name[] = "KOI8-R", absent[] = "latin1";
    // Charset names are compared without regard to case.
    EXPECT_EQ(lookup_charset_by_name(list, name), k);
    EXPECT_EQ(lookup_charset_by_name(list, absent), nullptr);
    // An agent belongs to a charset when one of its strings occurs inside the agent text, with
    // case counting: Linux matches and linux does not. Win98 is the second string of its charset,
    // so the whole list has to be searched.
    struct {
        const char *agent;
        charset *want;
    } agents[] = {{"Mozilla/4.0 (Win98)", w}, {"Mozilla (X11; Linux)", k},
                  {"Mozilla (X11; linux)", nullptr}, {"", nullptr}};
    for (auto &c : agents) {
        std::string agent = c.agent;
        EXPECT_EQ(lookup_charset_by_Agent(list, agent.data()), c.want) << c.agent;
    }
    EXPECT_EQ(lookup_charset_by_Agent(list, nullptr), nullptr);
    free_charsets(list);
}

TEST(InternalHeaders, FetchByRequestHeaderName) {
    mem_obj obj{};
    put_av_pair(&obj.headers, "HTTP/1.0", "200 OK");
    put_av_pair(&obj.headers, "X-quib-internal-rq-User-Agent:", "Lynx");
    put_av_pair(&obj.headers, "X-quib-internal-rq-Accept-Language:", "ru");
    char lang[] = "accept-language:", agent[] = "User-Agent:", no_colon[] = "User-Agent",
         absent[] = "Cookie:";
    // The caller gives the plain request header name with its colon, and the function finds the
    // pair stored under the internal prefix, ignoring case. Without the colon there is no match.
    EXPECT_STREQ(fetch_internal_rq_header(&obj, lang), "ru");
    EXPECT_STREQ(fetch_internal_rq_header(&obj, agent), "Lynx");
    EXPECT_EQ(fetch_internal_rq_header(&obj, no_colon), nullptr);
    EXPECT_EQ(fetch_internal_rq_header(&obj, absent), nullptr);
    EXPECT_EQ(fetch_internal_rq_header(&obj, nullptr), nullptr);
    EXPECT_EQ(fetch_internal_rq_header(nullptr, lang), nullptr);
    free_av_list(obj.headers);
}

namespace {

// Binding to port 0 lets the kernel choose a free port, and getsockname reads which one. The
// socket never listened or connected, so closing it leaves the port ready to be bound again at
// once.
uint16_t free_tcp_port() {
    int so = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(so, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(so, reinterpret_cast<sockaddr *>(&sa), &len);
    close(so);
    return ntohs(sa.sin_port);
}

bool accepts_on_loopback(uint16_t port) {
    int so = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect succeeds as soon as something listens on the port, because the kernel completes
    // the handshake itself; no accept call is needed.
    const bool ok = connect(so, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(so);
    return ok;
}

}  // namespace

TEST(ModulePorts, OpensRegistersAndFindsKeptSockets) {
    // The first word of the list is the server's own port. Its entry is filled in with so -1, and
    // no socket is opened for it, so the listen list holds two entries for three ports.
    http_port = free_tcp_port();
    const uint16_t second = free_tcp_port(), third = free_tcp_port();
    // The double space must not produce an entry, and the last three words are not usable ports:
    // 0, a word, and a number above 65535. That leaves 3 of the 6 words.
    std::string text = std::to_string(http_port) + " " + std::to_string(second) +
                       "  127.0.0.1:" + std::to_string(third) + " 0 bogus 70000";
    port_entry ports[8];
    testing::internal::CaptureStdout();
    int n = parse_myports(text.data(), ports, 8);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(n, 3);
    EXPECT_EQ(ports[0].port, http_port);
    EXPECT_EQ(ports[0].so, -1);
    EXPECT_EQ(ports[1].port, second);
    // A port given without an address listens on all interfaces.
    EXPECT_EQ(ports[1].in_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ports[2].port, third);
    EXPECT_EQ(ports[2].in_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(accepts_on_loopback(second));
    EXPECT_TRUE(accepts_on_loopback(third));
    // This stops the test on failure because the head of the list is read next. The count also
    // relies on the list being empty when the test starts.
    ASSERT_EQ(quib::listen_list_size(), 2);
    EXPECT_EQ(listen_so_list_head->handler, nullptr);
    EXPECT_EQ(listen_so_list_head->so, ports[1].so);

    // Asked again (the next reading kept them): the same sockets, no new entries.
    port_entry again[8];
    // The same text is parsed again here and on the next line, so parsing must leave it unchanged.
    EXPECT_EQ(parse_myports(text.data(), again, 1), 1);  // max is respected
    EXPECT_EQ(parse_myports(text.data(), again, 8), 3);
    EXPECT_EQ(again[1].so, ports[1].so);
    EXPECT_EQ(again[2].so, ports[2].so);
    EXPECT_EQ(quib::listen_list_size(), 2);
    EXPECT_EQ(parse_myports(nullptr, again, 8), 0);

    // Pruning has to close the sockets as well as drop the entries: the connect below would still
    // succeed if one stayed open.
    quib::prune_listen_list(false);
    EXPECT_EQ(quib::listen_list_size(), 0);
    EXPECT_FALSE(accepts_on_loopback(second));
}

TEST(StorageIndexCalls, WalkTheIndexModules) {
    ModulesDir none;
    load(none.path());
    db_api_arg key{}, data{};
    // With no index module the calls give distinct answers: nothing opened, an error for get, not
    // found for del, and no cursor.
    EXPECT_EQ(db_mod_open(), 0);
    EXPECT_EQ(db_mod_get(&key, &data), DB_API_RES_ERR);
    EXPECT_EQ(db_mod_del(&key), DB_API_RES_NOTFOUND);
    EXPECT_EQ(db_mod_cursor_open(0), nullptr);

    ModulesDir dir({{"fx_index", "a.so"}});
    load(dir.path());
    EXPECT_EQ(db_mod_open(), 1);
    EXPECT_EQ(db_mod_get(&key, &data), DB_API_RES_OK);
    // The data is a pointer with a size, so the string is built from both and does not rely on a
    // terminator.
    EXPECT_EQ(std::string(static_cast<char *>(data.data), static_cast<size_t>(data.size)),
              "stored");
    // A module may lack some entries. For put that gives the error result; for cursor_get and
    // cursor_del below it gives 1, the same as closing a null cursor.
    EXPECT_EQ(db_mod_put(&key, &data, nullptr), DB_API_RES_ERR);  // no put entry
    EXPECT_EQ(db_mod_del(&key), DB_API_RES_NOTFOUND);
    EXPECT_EQ(db_mod_get(nullptr, &data), 1);
    void *cursor = db_mod_cursor_open(1);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(db_mod_cursor_get(cursor, &key, &data), 1);  // no cursor_get entry
    EXPECT_EQ(db_mod_cursor_del(cursor), 1);
    EXPECT_EQ(db_mod_cursor_close(cursor), 0);
    EXPECT_EQ(db_mod_cursor_close(nullptr), 1);
    db_mod_sync();
    EXPECT_EQ(*symbol<int>("Index", "index_syncs"), 1);
}


TEST(ModuleChains, PreBodyAndHeadersMatch) {
    ModulesDir dir({{"fx_anon", "a.so"}, {"fx_matcher", "b.so"}, {"fx_pre_body", "c.so"}});
    const std::string out = load(dir.path());
    // A library without module_name is loaded with an empty name.
    EXPECT_NE(out.find("Insert module ''\n(Pre-body)\n"), std::string::npos) << out;
    EXPECT_EQ(chain_names(), (std::vector<std::string>{"", "Matcher", "PreBody"}));

    mem_obj obj{};
    // The stored object remembers the Accept-Language of the request it was fetched for. The
    // matcher accepts a request with the same value and returns nonzero for another.
    put_av_pair(&obj.headers, "HTTP/1.0", "200 OK");
    put_av_pair(&obj.headers, "X-quib-internal-rq-Accept-Language:", "ru");
    request ru{}, en{};
    put_av_pair(&ru.av_pairs, "Accept-Language:", "ru");
    put_av_pair(&en.av_pairs, "Accept-Language:", "en");
    int flags = 5;
    EXPECT_EQ(call_match_headers_chain(&obj, &ru, &flags), 0);
    EXPECT_EQ(flags, 0);
    EXPECT_NE(call_match_headers_chain(&obj, &en, nullptr), 0);

    // Two of the loaded modules have a pre-body entry and both must be called; the counters below
    // are read from each library.
    EXPECT_EQ(call_pre_body_chain(3, &obj, &ru, nullptr), 0);
    int anon_calls = 0;
    // symbol() finds a library by module name, which the unnamed one lacks, so the chain is
    // searched for the entry with an empty name.
    for (module_common *m = global_mod_chain; m; m = m->next_global)
        if (!m->name[0]) anon_calls = *static_cast<int *>(dlsym(m->handle, "anon_calls"));
    EXPECT_EQ(anon_calls, 1);
    EXPECT_EQ(*symbol<int>("PreBody", "pre_body_calls"), 1);
    free_av_list(obj.headers);
    free_av_list(ru.av_pairs);
    free_av_list(en.av_pairs);
}
