// URL parsers: request-line URLs, CONNECT authorities and module URLs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_test_util.h"
#include "parse_test_util.h"
#include "quib/request.h"

using quib_test::Page;
using quib_test::pages;
using quib_test::str_or_null;

std::vector<Page> &quib_test::pages() {
    static std::vector<Page> recorded;
    return recorded;
}

namespace {

// An error module that answers every refusal page itself: the parsers'
// pages go through the session's page writer and the error chain to it,
// and it records them instead of writing to the socket.
int record_page(int so, char *reason, char *detail, int code, request *, int *flags) {
    pages().push_back({so, str_or_null(reason), str_or_null(detail), code});
    *flags |= MODFLAG_ANSWERED;
    return 0;
}

struct PageRecorder {
    quib_test::TestModules mods;
    PageRecorder() { mods.add<err_module>(MODULE_ERR, "pages", [](err_module &m) { m.err = record_page; }); }
};

struct UrlCase {
    const char *src;
    int result;
    const char *proto, *host;
    int port;
    const char *path, *login, *password;
};

void expect_url(const UrlCase &c, const url &u) {
    EXPECT_EQ(str_or_null(c.proto), str_or_null(u.proto));
    EXPECT_EQ(str_or_null(c.host), str_or_null(u.host));
    EXPECT_EQ(c.port, u.port);
    EXPECT_EQ(str_or_null(c.path), str_or_null(u.path));
    EXPECT_EQ(str_or_null(c.login), str_or_null(u.login));
    EXPECT_EQ(str_or_null(c.password), str_or_null(u.password));
}

const char *N = nullptr;

TEST(ParseUrl, RequestLineUrls) {
    const UrlCase cases[] = {
        {"http://HostA:8080/a?b", 0, "http", "hosta", 8080, "/a?b", N, N},
        {"/only/a/path?q", 0, "http", N, 0, "/only/a/path?q", N, N},
        {"ftp://user:secret@Ftp.Example.COM/pub/x", 0, "ftp", "ftp.example.com", 21, "/pub/x",
         "user", "secret"},
        {"ftp://anon@host/x", 0, "ftp", "host", 21, "/x", "anon", N},
        {"http://user@host:81/x", 0, "http", "host", 81, "/x", "user", N},
        {"http://u:p@host:82/x", 0, "http", "host", 82, "/x", "u", "p"},
        {"http://host/a@b:c", 0, "http", "host", 80, "/a@b:c", N, N},
        {"http://host", 0, "http", "host", 80, "/", N, N},
        {"http://host:81abc", 0, "http", "host", 81, "/", N, N},
        {"HTTP://Host/x", 0, "HTTP", "host", 80, "/x", N, N},
        {"Ftp://host", 0, "Ftp", "host", 21, "/", N, N},
        {"gopher://host/x", 0, "gopher", "host", 0, "/x", N, N},
        {"http:///x", 0, "http", "", 80, "/x", N, N},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        url u{};
        std::string src = c.src;
        char version[] = "HTTP/1.1";
        ASSERT_EQ(c.result, parse_url(src.data(), version, &u, 5));
        expect_url(c, u);
        EXPECT_EQ("HTTP/1.1", str_or_null(u.httpv));
        EXPECT_EQ(src, c.src) << "the source text must stay unchanged";
        free_url(&u);
    }
}

TEST(ParseUrl, FailuresAnswerTheClientOnlyWithASocket) {
    struct Bad {
        const char *src;
        const char *reason, *detail;
        int code;
    } cases[] = {
        {"host/x", "Bad request, no proto:", "host/x", 1},
        {"", "Bad request, no proto:", "", 1},
        {"mailto:someone", "Bad request:", "mailto:someone", 1},
        {"http:/x", "Bad request:", "http:/x", 1},
        {"http://host:0/x", "Bad port value:", "0", 2},
        {"http://host:/x", "Bad port value:", "", 2},
        {"http://host:65536/x", "Bad port value:", "65536", 2},
        // Ports beyond 65535 are refused instead of wrapping onto another one.
        {"http://host:65616/x", "Bad port value:", "65616", 2},
        {"http://127.0.0.1:83616/x", "Bad port value:", "83616", 2},
        {"http://host:99999999999/x", "Bad port value:", "9999999999", 2},
        {"http://u:p@host:x/", "Bad port value:", "", 2},
    };
    PageRecorder recorder;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        for (int so : {7, 0, -1}) {
            pages().clear();
            url u{};
            std::string src = c.src;
            EXPECT_EQ(-1, parse_url(src.data(), nullptr, &u, so));
            EXPECT_EQ(nullptr, u.proto);
            EXPECT_EQ(nullptr, u.host);
            EXPECT_EQ(nullptr, u.login);
            if (so > 0) {
                ASSERT_EQ(1u, pages().size());
                EXPECT_EQ(so, pages()[0].so);
                EXPECT_EQ(c.reason, pages()[0].reason);
                EXPECT_EQ(c.detail, pages()[0].detail);
                EXPECT_EQ(c.code, pages()[0].code);
            } else {
                EXPECT_TRUE(pages().empty());
            }
        }
    }
    url u{};
    EXPECT_EQ(-1, parse_url(nullptr, nullptr, &u, 3));
}

TEST(ParseRawUrl, ModuleUrls) {
    const UrlCase cases[] = {
        {"http://Host/x", 0, "http", "host", 0, "/x", N, N},
        {"http://host:8080/x", 0, "http", "host", 8080, "/x", N, N},
        {"ftp://host", 0, "ftp", "host", 21, "/", N, N},
        {"www.Example.com/x/y", 0, "http", "www.example.com", 0, "/x/y", N, N},
        {"host:8081/x", 0, "http", "host", 8081, "/x", N, N},
        {"user:pw@host/x", 0, "http", "host", 0, "/x", "user", "pw"},
        {"host", 0, "http", "host", 0, "/", N, N},
        {"/p", 0, "http", N, 0, "/p", N, N},
    };
    PageRecorder recorder;
    pages().clear();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        url u{};
        char sentinel[] = "kept";
        u.httpv = sentinel;
        std::string src = c.src;
        ASSERT_EQ(c.result, parse_raw_url(src.data(), &u));
        EXPECT_EQ(sentinel, u.httpv);
        u.httpv = nullptr;
        expect_url(c, u);
        free_url(&u);
    }
    url u{};
    std::string zero = "http://host:0/";
    EXPECT_EQ(-1, parse_raw_url(zero.data(), &u));
    EXPECT_EQ(-1, parse_raw_url(nullptr, &u));
    EXPECT_TRUE(pages().empty()) << "module URLs never answer a client";
}

TEST(ParseConnectUrl, Authorities) {
    struct Case {
        const char *src;
        int result;
        const char *host;
        int port;
        const char *reason;  // of the page sent for a refusal
    } cases[] = {
        {"hosta:443", 0, "hosta", 443, N},
        {"HostA:443 ", 0, "hosta", 443, N},
        {"h:65535", 0, "h", 65535, N},
        // A port outside 1-65535 is refused, never wrapped onto another one.
        {"h:70000", -1, N, 0, "Bad port value:"},
        {"h:0", -1, N, 0, "Bad port value:"},
        {"h:", -1, N, 0, "Bad port value:"},
        {"h:-443", -1, N, 0, "Bad port value:"},
        {"h:99999999999999999999", -1, N, 0, "Bad port value:"},
        {"hosta", -1, N, 0, "Bad request, no proto:"},
    };
    PageRecorder recorder;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        pages().clear();
        url u{};
        std::string src = c.src;
        ASSERT_EQ(c.result, parse_connect_url(src.data(), nullptr, &u, 9));
        EXPECT_EQ(str_or_null(c.host), str_or_null(u.host));
        EXPECT_EQ(c.port, u.port);
        EXPECT_EQ(nullptr, u.proto);
        EXPECT_EQ(nullptr, u.path);
        EXPECT_EQ(nullptr, u.httpv);
        if (c.result != 0) {
            ASSERT_EQ(1u, pages().size());
            EXPECT_EQ(c.reason, pages()[0].reason);
        }
        free_url(&u);
    }
}

TEST(Methods, TableMatchesWordsIgnoringCase) {
    const char *words[] = {"GET",    "HEAD",  "POST",  "PUT",      "CONNECT",    "TRACE",
                           "PROPFIND", "PROPPATCH", "DELETE", "MKCOL", "COPY", "MOVE",
                           "LOCK",   "UNLOCK", "PURGE", "OPTIONS", "PURGE_SITE", "PURGE_SITE_R",
                           "PATCH"};
    for (int i = 0; i < 19; ++i) {
        EXPECT_EQ(i, method_code(words[i]));
        std::string lower = words[i];
        for (auto &ch : lower) ch = static_cast<char>(tolower(ch));
        EXPECT_EQ(i, method_code(lower.c_str()));
        EXPECT_STREQ(words[i], method_word(i));
    }
    EXPECT_EQ(METH_CONNECT, method_code("connect"));
    EXPECT_EQ(METH_PURGE_SITE_R, method_code("purge_site_r"));
    EXPECT_EQ(-1, method_code("GETX"));
    EXPECT_EQ(-1, method_code("PURGE_SIT"));
    EXPECT_EQ(-1, method_code(""));
    EXPECT_EQ(METH_PATCH, method_code("patch"));
    EXPECT_EQ(nullptr, method_word(19));
    EXPECT_EQ(nullptr, method_word(-1));
}

}  // namespace
