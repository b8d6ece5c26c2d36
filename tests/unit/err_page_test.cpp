// Pages of the error-reporting module: templates, the built-in page and the
// messages of the refusal codes.
#include <gtest/gtest.h>

#include <string>

#include "err_messages.h"
#include "err_page.h"
#include "quib/request.h"

namespace {

using errmod::expand_template;
using errmod::PageContext;

// The URL members are not const, so the cast is needed to store literals in them. This holds only
// while the code under test just reads them, as writing to a literal is undefined.
char *text(const char *s) { return const_cast<char *>(s); }

// Leaves the language at its default, for which the tests expect English. The context keeps the
// plain pointer to the request, so the request must outlive it.
PageContext context(int code, const char *detail = nullptr, const request *rq = nullptr) {
    PageContext ctx;
    ctx.code = code;
    ctx.reason = "Reason text";
    ctx.detail = detail;
    ctx.rq = rq;
    ctx.proxy_host = "proxy.test";
    ctx.proxy_port = 3128;
    return ctx;
}

// %m appends the detail for codes 8, 4 and 7, but code 6 drops it. %l gives the message alone even
// when a detail is set.
TEST(ErrPage, CodeAndMessageWithDetail) {
    EXPECT_EQ(expand_template("%d %m", context(8, "D")), "8 Denied by ACL: D");
    EXPECT_EQ(expand_template("%d %m", context(4, "no.such.host")),
              "4 DNS error, can't resolve: no.such.host");
    EXPECT_EQ(expand_template("%m", context(6, "ignored")), "Access denied");
    EXPECT_EQ(expand_template("%l", context(7, "x")), "Data transfer error");
}

// An unknown directive and a lone percent sign at the end are copied as they stand. %h and %H give
// the same host and port, and %u without a request prints NULL.
TEST(ErrPage, PlainDirectives) {
    struct Case {
        const char *tmpl;
        const char *expected;
    } cases[] = {
        {"100%%", "100%"},
        {"%q%", "%q%"},
        {"at %h and %H.", "at proxy.test:3128 and proxy.test:3128."},
        {"%u", "NULL"},
        {"no directives", "no directives"},
    };
    for (const auto &c : cases) EXPECT_EQ(expand_template(c.tmpl, context(5)), c.expected) << c.tmpl;
}

TEST(ErrPage, RussianOnlyForCapitalM) {
    PageContext ctx = context(6);
    ctx.language = errmod::kRussian;
    EXPECT_EQ(expand_template("%M", ctx), "\xe4\xcf\xd3\xd4\xd5\xd0 \xda\xc1\xd0\xd2\xc5\xdd\xc5\xce");
    // The language is still Russian here, yet %l and %m stay English; only %M follows the setting.
    EXPECT_EQ(expand_template("%l|%m", ctx), "Access denied|Access denied");
    ctx.code = 8;
    ctx.detail = "rule";
    EXPECT_EQ(expand_template("%M", ctx),
              "\xe4\xcf\xd3\xd4\xd5\xd0 \xda\xc1\xd0\xd2\xc5\xdd\xc5\xce ACL: rule");
}

TEST(ErrPage, MessagesOfEveryCode) {
    const char *english[] = {"Bad formed request or url", "Bad port", "Access denied to this domain",
                             "DNS error, can't resolve", "Internal error", "Access denied",
                             "Data transfer error", "Denied by ACL"};
    // Codes start at 1, hence the index of code - 1. The Russian text must differ from the English
    // one, which would expose an entry that fell back to English.
    for (int code = 1; code <= 8; ++code) {
        EXPECT_STREQ(errmod::message(code, errmod::kEnglish), english[code - 1]);
        EXPECT_NE(std::string(errmod::message(code, errmod::kRussian)), english[code - 1]);
    }
    EXPECT_STREQ(errmod::message(5, errmod::kRussian),
                 "\xf7\xce\xd5\xd4\xd2\xc5\xce\xce\xd1\xd1 \xcf\xdb\xc9\xc2\xcb\xc1");
}

TEST(ErrPage, CodesOutsideTheTableGetTheInternalError) {
    // Covers both neighbours of the valid range 1 to 8 and the smallest int, written as a
    // subtraction because its positive counterpart does not fit in an int.
    for (int code : {0, -1, 9, 1000, -2147483647 - 1}) {
        EXPECT_STREQ(errmod::message(code, errmod::kEnglish), "Internal error") << code;
        EXPECT_STREQ(errmod::message(code, errmod::kRussian), errmod::message(5, errmod::kRussian));
        EXPECT_STREQ(errmod::status_value(code), "400 Bad Request");
        // The page shows the code as given, although the message is that of code 5, and the detail
        // is left out.
        EXPECT_EQ(expand_template("%d %m", context(code, "x")),
                  std::to_string(code) + " Internal error");
    }
}

TEST(ErrPage, StatusOfCodes) {
    for (int code : {3, 6, 8}) EXPECT_STREQ(errmod::status_value(code), "403 Forbidden");
    for (int code : {1, 2, 4, 5, 7}) EXPECT_STREQ(errmod::status_value(code), "400 Bad Request");
}

TEST(ErrPage, StatusOfTheFailureWinsOverTheCode) {
    EXPECT_EQ(errmod::status_value(7, 502), "502 Bad Gateway");
    EXPECT_EQ(errmod::status_value(4, 502), "502 Bad Gateway");
    EXPECT_EQ(errmod::status_value(7, 504), "504 Gateway Timeout");
    EXPECT_EQ(errmod::status_value(1, 505), "505 HTTP Version Not Supported");
    // None given, or none that is a status: the code decides as before.
    for (int status : {0, -1, 99, 600}) {
        EXPECT_EQ(errmod::status_value(6, status), "403 Forbidden");
        EXPECT_EQ(errmod::status_value(7, status), "400 Bad Request");
    }
}

TEST(ErrPage, UrlAndDetailsAreEscaped) {
    // Zero-initialisation leaves the other URL parts null, which the tests rely on when they set
    // only some of them.
    request rq {};
    rq.url.proto = text("ht<tp");
    rq.url.host = text("h\"ost");
    rq.url.path = text("/a<b>&c");
    rq.url.port = 8080;
    EXPECT_EQ(expand_template("%u", context(1, nullptr, &rq)),
              "ht&lt;tp://h&quot;ost/a&lt;b&gt;&amp;c");
    // For code 1 the message lists the URL parts in place of a detail, each escaped on its own.
    // The port appears here but not in %u.
    EXPECT_EQ(expand_template("%m", context(1, nullptr, &rq)),
              "Bad formed request or url\n<br>Protocol:ht&lt;tp\n<br>Host:h&quot;ost"
              "\n<br>Port:8080\n<br>Path:/a&lt;b&gt;&amp;c");
    EXPECT_EQ(expand_template("%m", context(7, "<script>", &rq)),
              "Data transfer error: &lt;script&gt;");
}

TEST(ErrPage, BadRequestDetailsWithoutUrlParts) {
    // Without a request each part reads NULL after a space, and the port line is missing.
    EXPECT_EQ(expand_template("%m", context(1)),
              "Bad formed request or url\n<br>Protocol: NULL\n<br>Host: NULL\n<br>Path: NULL");
    // Parts that are missing from an existing request appear in %u as lower-case null, unlike the
    // single NULL printed when there is no request.
    request rq {};
    rq.url.path = text("/p");
    EXPECT_EQ(expand_template("%u", context(1, nullptr, &rq)), "null://null/p");
}

TEST(ErrPage, BuiltInPage) {
    // The detail is escaped before it goes between the bold tags.
    EXPECT_EQ(errmod::builtin_page("Bad port", "<port 25>"),
              "<html><body>\t\t<i><h2>Invalid request:</h2></i><p><pre>Bad port</pre><b>"
              "&lt;port 25&gt;\t\t</b><p>Please, check URL.<p>\t\t<hr>\t\tGenerated by Quib."
              "\t\t</body>\t\t</html>");
    // Null arguments leave their places empty and do not print a word such as NULL.
    EXPECT_EQ(errmod::builtin_page(nullptr, nullptr).find("<pre></pre><b>\t\t</b>") !=
                  std::string::npos,
              true);
}

}  // namespace
