// Escaping, Base64, MIME types, day names and the shared text helpers.
#include <string>

#include <gtest/gtest.h>

#include "quib/log.h"
#include "quib/util.h"
#include "util/raii.h"
#include "util/text.h"

namespace {

// Runs one of the string-returning utilities and owns its result.
std::string run(char *(*f)(const char *), const char *in)
{
    // The result is freed on return. A null result becomes a visible word, since building a string
    // from a null pointer is undefined.
    quib::XPtr<char> out(f(in));
    return out ? std::string(out.get()) : std::string("<nothing>");
}

struct TextCase {
    const char *in;
    const char *out;
};

TEST(Text, Dehtmlize)
{
    // Only '%' with two hex digits after it is decoded, in either case; anything else stays, and
    // so does '+'. In "%%41" the first '%' has no digits behind it and is kept, then "%41" gives
    // 'A'.
    const TextCase cases[] = {
        {"%41%2g+", "A%2g+"},
        {"a%20b%2Fc%2fd", "a b/c/d"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%%41", "%A"},
        {"%e0%E0", "\xe0\xe0"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(run(dehtmlize, c.in), c.out) << c.in;
    EXPECT_EQ(dehtmlize(nullptr), nullptr);
}

TEST(Text, UrlEscape)
{
    // Slashes, dots and "~_-" stay, and hex digits come out in upper case. '%' itself becomes
    // "%25", so text that is already escaped would be escaped again. Bytes from 0x80 up must be
    // taken as unsigned to give "%80" and not a negative number.
    const TextCase cases[] = {
        {"/a b/\xfc.html", "/a%20b/%FC.html"},
        {"~user/x_y-z", "~user/x_y-z"},
        {"/q?x=1&y=%", "/q%3Fx%3D1%26y%3D%25"},
        {"\t\x7f\x80\xff", "%09%7F%80%FF"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(run(url_escape, c.in), c.out) << c.in;
    EXPECT_EQ(url_escape(nullptr), nullptr);
}

TEST(Text, HtmlEscaping)
{
    // Each input character is replaced once: the '&' of an inserted "&lt;" is not escaped again.
    const TextCase cases[] = {
        {"a<b & \"c\">", "a&lt;b &amp; &quot;c&quot;&gt;"},
        {"plain text", "plain text"},
        {"<<>>", "&lt;&lt;&gt;&gt;"},
        {"'", "'"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(run(html_escaping, c.in), c.out) << c.in;
    EXPECT_EQ(html_escaping(nullptr), nullptr);
}

TEST(Text, Base64Decode)
{
    base64_init();
    // Blanks are skipped. A last group without its padding is dropped, so "YWJjZA" loses its 'd'
    // while "YWJjZA==" keeps it. Input without any usable character gives an empty string, not
    // null.
    const TextCase cases[] = {
        {"YWJj", "abc"},
        {"YW Jj", "abc"},
        {"YWJjZA", "abc"},
        {"YWJjZA==", "abcd"},
        {"YQ==", "a"},
        {"dXNlcjpwYXNz", "user:pass"},
        {"!!!", ""},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(run(base64_decode, c.in), c.out) << c.in;
    EXPECT_EQ(base64_decode(nullptr), nullptr);
}

TEST(Text, Base64EncodeRoundTrips)
{
    // One byte left over takes two '=' and two bytes take one. The high bytes ff fe fd split into
    // 63, 63, 59 and 61, which is "//79".
    const TextCase cases[] = {
        {"abc", "YWJj"}, {"a", "YQ=="}, {"ab", "YWI="}, {"", ""},
        {"user:pass", "dXNlcjpwYXNz"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(base64_encode, c.in), c.out) << c.in;
        EXPECT_EQ(run(base64_decode, c.out), c.in) << c.out;
    }
    std::string long_text(1000, 'k');
    // Lengths 4 to 43 pass through every remainder of division by 3, thus every form of padding.
    // The differing end of the text shows up lost or repeated last bytes.
    for (size_t n = 0; n < 40; ++n) {
        std::string s = long_text.substr(0, n) + "tail";
        quib::XPtr<char> enc(base64_encode(s.c_str()));
        ASSERT_TRUE(enc);
        EXPECT_EQ(run(base64_decode, enc.get()), s);
    }
    EXPECT_EQ(base64_encode(nullptr), nullptr);
}

TEST(Text, LookupMimeType)
{
    // The last dot decides, in any case of letters, so ".tar.gz" is gzip. A dot in a directory
    // name does not count. README is known only after a slash; alone it gets the default type, as
    // does an empty extension.
    const TextCase cases[] = {
        {"/pub/file.TXT", "text/plain"},
        {"/pub/x.tar.gz", "application/x-gzip"},
        {"/pub/README", "text/plain"},
        {"/pub/readme", "text/plain"},
        {"README", "application/octet-stream"},
        {"/pub.d/file", "application/octet-stream"},
        {"/a/b.jpeg", "image/jpeg"},
        {"/a/b.JPE", "image/jpeg"},
        {"/a/b.Z", "application/x-compress"},
        {"/a/b.htm", "text/html"},
        {"/a/b.png", "image/png"},
        {"/a/b.gif", "image/gif"},
        {"/a/b.", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    // The returned text is compared in place and not freed, unlike the results that go through
    // run().
    for (const auto &c : cases) EXPECT_STREQ(lookup_mime_type(c.in), c.out) << c.in;
    EXPECT_STREQ(lookup_mime_type(nullptr), "application/octet-stream");
}

TEST(Text, DayBit)
{
    struct Case {
        const char *name;
        unsigned char bit;
    };
    // One bit per day from Sunday, 0x01, to Saturday, 0x40; "all" is their union, 0x7F. The whole
    // name has to match, so "su" and "sunday" are both refused.
    const Case cases[] = {
        {"sun", 0x01}, {"Mon", 0x02}, {"TUE", 0x04}, {"Wed", 0x08}, {"thu", 0x10},
        {"fri", 0x20}, {"sAt", 0x40}, {"all", 0x7F}, {"ALL", 0x7F},
        {"xyz", 0xFF}, {"sunday", 0xFF}, {"su", 0xFF}, {"", 0xFF},
    };
    for (const auto &c : cases) EXPECT_EQ(day_bit(c.name), c.bit) << c.name;
    EXPECT_EQ(day_bit(nullptr), DAY_NONE);
}

TEST(Text, ThreeIdeasOfWhiteSpace)
{
    // byte, blank, line space, C space
    const struct { char c; bool blank, line, c_space; } cases[] = {
        {' ', true, true, true},    {'\t', true, true, true},  {'\r', false, true, true},
        {'\n', false, true, true},  {'\v', false, false, true}, {'\f', false, false, true},
        {'x', false, false, false}, {'\0', false, false, false},
        {static_cast<char>(0xA0), false, false, false},
    };
    // 0xA0 is negative where char is signed and must still be no space at all. The bytes are
    // printed as numbers because most of them are invisible.
    for (const auto &c : cases) {
        EXPECT_EQ(quib::is_blank(c.c), c.blank) << int(c.c);
        EXPECT_EQ(quib::is_line_space(c.c), c.line) << int(c.c);
        EXPECT_EQ(quib::is_c_space(c.c), c.c_space) << int(c.c);
    }
    // Each function stops at the first character outside its own set: blanks end before '\r', line
    // space before '\v', and C space takes them all. Only the front is skipped, so the blank after
    // "x" stays.
    EXPECT_EQ(quib::skip_blanks(" \t\r\nx"), "\r\nx");
    EXPECT_EQ(quib::skip_line_space(" \t\r\n\vx"), "\vx");
    EXPECT_EQ(quib::skip_c_space(" \t\r\n\v\fx "), "x ");
    EXPECT_EQ(quib::trim_blanks(" \t a b \t"), "a b");
    EXPECT_EQ(quib::trim_blanks(" \t "), "");
}

TEST(Text, CaseBlindComparisons)
{
    EXPECT_TRUE(quib::equals_nocase("Content-Type", "content-TYPE"));
    EXPECT_FALSE(quib::equals_nocase("Content-Type", "Content-Typ"));
    EXPECT_TRUE(quib::starts_with_nocase("Basic abc", "basic"));
    EXPECT_FALSE(quib::starts_with_nocase("Bas", "basic"));
    EXPECT_TRUE(quib::contains_nocase("no-cache, Private", "PRIVATE"));
    // An empty text is found in anything, while one longer than the text searched never is.
    EXPECT_TRUE(quib::contains_nocase("abc", ""));
    EXPECT_FALSE(quib::contains_nocase("ab", "abc"));
    EXPECT_FALSE(quib::contains_nocase("", "a"));
    // The value is a view into the line passed in and is valid only as long as that line; here it
    // is a literal.
    std::string_view value;
    // The keyword matches in any case and the blanks before the value are skipped, but those after
    // it are kept.
    EXPECT_TRUE(quibmod::keyword_value("TEMPLATE \t /etc/x ", "template", value));
    EXPECT_EQ(value, "/etc/x ");
    EXPECT_FALSE(quibmod::keyword_value("temp", "template", value));
}

}  // namespace
