// Reply parsing, data-line splitting, listing-name search and the
// rendering of listing lines of the FTP gateway.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ftp/ftp_ctx.h"
#include "quib/util.h"

namespace {

// Holds the text in a buff chain, the form the parsers read, and frees the whole chain at the end
// of the scope, so each table row starts from fresh input.
struct Buf {
    buff *b;
    explicit Buf(const std::string &s) : b(alloc_buff(64)) { attach_data(s.data(), static_cast<int>(s.size()), b); }
    ~Buf() { free_chain(b); }
};

// A 0 among the codes means that no complete reply with a usable code was found, as for a last
// line without its line end.
struct ReplyCase {
    const char *text;
    std::vector<int> codes;  // successive results until the buffer is used up
};

// A hyphen after the code keeps a reply open until a line with the code and a blank, so the three
// 220 lines of the second case count as one result and the next call returns 331.
TEST(FtpReply, CodesOfSuccessiveReplies) {
    const ReplyCase cases[] = {
        {"220 ready\r\n", {220}},
        {"220-Welcome\r\n220-to the\r\n220 server\r\n331 pass\r\n", {220, 331}},
        {"226 done\r\n227 Entering Passive Mode (127,0,0,1,4,1)\r\n", {226, 227}},
        {"220 bare line feeds\n230 ok\n", {220, 230}},
        {"   220 leading blanks\r\n", {220}},
        {"220-first\r\n  continuation without code\r\n220 end\r\n", {220}},
        {"220 partial", {0}},
        {"220-multi\r\n220 unfinished", {0}},
        {"abc def\r\n", {0}},
        {"2200\r\n", {0}},
        {"000 zero\r\n", {0}},
        {"099 low\r\n", {99}},
    };
    for (const auto &c : cases) {
        Buf in(c.text);
        ftp_ctx ctx{};
        // The parser collects reply lines in ctx.replies, so the buffer has to exist before the
        // first call.
        ctx.replies = alloc_buff(64);
        // Shared by the calls for one text: each call resumes where the last one stopped, and the
        // offset must stay within the used bytes.
        int off = 0;
        for (int want : c.codes) EXPECT_EQ(parse_ftp_srv_answ(in.b, &off, &ctx), want) << c.text;
        EXPECT_LE(off, in.b->used) << c.text;
        free_chain(ctx.replies);
    }
}

// Both lines of 7 bytes are collected with their line ends and the offset reaches 14. A further
// call then gives -1, which sets an exhausted buffer apart from the 0 of an unfinished reply.
TEST(FtpReply, CollectsEveryLineAndRejectsEmpty) {
    Buf in("230-a\r\n230 b\r\n");
    ftp_ctx ctx{};
    ctx.replies = alloc_buff(64);
    int off = 0;
    EXPECT_EQ(parse_ftp_srv_answ(in.b, &off, &ctx), 230);
    EXPECT_EQ(std::string(ctx.replies->data, ctx.replies->used), "230-a\r\n230 b\r\n");
    EXPECT_EQ(off, in.b->used);
    EXPECT_EQ(parse_ftp_srv_answ(in.b, &off, &ctx), -1);  // nothing left
    free_chain(ctx.replies);
    int zero = 0;
    EXPECT_EQ(parse_ftp_srv_answ(nullptr, &zero, nullptr), -1);
}

// Callback for parse_answ, with arg pointing to the result vector. The line is copied into a
// string, so the results do not depend on the parser's buffer.
int collect_line(char *line, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(line);
    return 0;
}

// The offset stops after the last complete line so that the rest can wait for more data: in
// "a\nb\nc" it ends at 4, leaving "c". Blank lines never reach the callback, and a lone carriage
// return also ends a line.
TEST(FtpDataLines, SplitsCompleteLinesOnly) {
    const struct {
        const char *text;
        std::vector<std::string> lines;
        const char *rest;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}, ""},
        {"a\nb\nc", {"a", "b"}, "c"},
        {"one two\r\n\r\n\r\nthree\r", {"one two", "three"}, ""},
        {"no end", {}, "no end"},
        {"\r\n\r\n", {}, ""},
    };
    for (const auto &c : cases) {
        Buf in(c.text);
        std::vector<std::string> got;
        int off = 0;
        EXPECT_EQ(parse_answ(in.b, &off, collect_line, &got), 0);
        EXPECT_EQ(got, c.lines) << c.text;
        EXPECT_EQ(std::string(in.b->data + off, in.b->used - off), c.rest) << c.text;
    }
    // An empty buffer gives -1, while text without a line end gives 0. The callback must not run
    // here, as its argument is null.
    buff *empty = alloc_buff(64);
    int off = 0;
    EXPECT_EQ(parse_answ(empty, &off, collect_line, nullptr), -1);
    free_chain(empty);
}

// Builds the list through the address of its head, which therefore has to start as null, and frees
// it with the scope.
struct Names {
    string_list *l = nullptr;
    explicit Names(std::vector<const char *> names) {
        for (const char *n : names) add_to_string_list(&l, n);
    }
    ~Names() { free_string_list(l); }
};

// Both "b.txt" and "a b.txt" end at the same place, and the longer must win whichever was added
// first, hence the two orders. "sub" does not match inside "subway", nor at the very start of a
// line.
TEST(FtpListingName, WholeWordFurthestRightLongestCover) {
    const struct {
        const char *line;
        std::vector<const char *> names;
        const char *want;  // nullptr: no name found
    } cases[] = {
        {"drwxr-xr-x 2 0 0 4096 Jan 01 12:00 sub", {"sub", "other"}, "sub"},
        {"-rw-r--r-- 1 0 0 1 Jan 01 12:00 a b.txt", {"b.txt", "a b.txt"}, "a b.txt"},
        {"-rw-r--r-- 1 0 0 1 Jan 01 12:00 a b.txt", {"a b.txt", "b.txt"}, "a b.txt"},
        {"lrwxrwxrwx 1 0 0 3 Jan 01 12:00 lnk -> target", {"lnk"}, "lnk"},
        {"total 12", {"sub"}, nullptr},
        {"sub at start only", {"sub"}, nullptr},
        {"-rw 1 0 0 1 Jan 01 12:00 subway", {"sub"}, nullptr},
        {"-rw 1 0 0 1 Jan 01 12:00 1", {"1"}, "1"},
    };
    for (const auto &c : cases) {
        Names names(c.names);
        size_t len = 0;
        const std::string_view line(c.line);
        // The result is an offset into the line, with the length of the match in len; npos means
        // that none of the names occurs as an entry.
        const size_t at = quib::ftp::find_listing_name(line, names.l, &len);
        if (!c.want) {
            EXPECT_EQ(at, std::string_view::npos) << c.line;
        } else {
            ASSERT_NE(at, std::string_view::npos) << c.line;
            EXPECT_EQ(line.substr(at, len), c.want) << c.line;
        }
    }
}

// Renders lines through list_parser into a socket pair and returns the text.
class ListingRender : public ::testing::Test {
protected:
    // list_parser writes to so[0] through ctx.client, and render reads the other end.
    int so[2] = {-1, -1};
    request rq{};
    mem_obj obj{};
    ftp_ctx ctx{};
    // Writable storage for the char pointers in rq and ctx; as members, the arrays live as long as
    // the structures that point to them.
    char proto[4] = "ftp", host[16] = "example.org", opath[8] = "/pub/", cpath[8] = "/pub/";

    // Port 2121 is not the FTP default, so the links have to spell it out. obj.url is assigned
    // last, once every field of rq.url is filled in. Both paths end in a slash, so a link is the
    // path followed directly by the encoded name.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, so), 0);
        rq.url.proto = proto;
        rq.url.host = host;
        rq.url.port = 2121;
        rq.url.path = opath;
        obj.url = rq.url;
        ctx.client = so[0];
        ctx.rq = &rq;
        ctx.obj = &obj;
        ctx.path = cpath;
    }
    // Frees the names a test added to ctx.names; tests that add none leave it null.
    void TearDown() override {
        free_string_list(ctx.names);
        close(so[0]);
        close(so[1]);
    }
    // Works on a copy because list_parser takes a writable line. The output is already queued when
    // the parser returns, so the read need not wait; with MSG_DONTWAIT a line that produced
    // nothing yields an empty string instead of blocking the test.
    std::string render(const char *line) {
        std::string copy(line);
        EXPECT_EQ(list_parser(copy.data(), &ctx), 0);
        char buf[4096];
        const ssize_t r = recv(so[1], buf, sizeof buf, MSG_DONTWAIT);
        return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
    }
};

// The name is encoded twice over in different ways: percent escapes in the link, HTML entities in
// the visible text. Only the link gets the trailing slash of a directory.
TEST_F(ListingRender, NamedDirectoryLinksWithSlashAndPort) {
    add_to_string_list(&ctx.names, "my <dir>");
    const std::string out = render("drwxr-xr-x 2 0 0 4096 Jan 01 12:00 my <dir>");
    EXPECT_NE(out.find("alt=\"[Dir ] \">drwxr-xr-x 2 0 0 4096 Jan 01 12:00 "), std::string::npos) << out;
    EXPECT_NE(out.find("<a href=\"ftp://example.org:2121/pub/my%20%3Cdir%3E/\">my &lt;dir&gt;</a> \n"),
              std::string::npos)
        << out;
}

TEST_F(ListingRender, SymlinkLinkedByItsNameWithItsTarget) {
    // The target is an entry of the directory too: the row is still the link's.
    add_to_string_list(&ctx.names, "lnk");
    add_to_string_list(&ctx.names, "t <x>");
    const std::string out = render("lrwxrwxrwx 1 0 0 3 Jan 01 12:00 lnk -> t <x>");
    EXPECT_NE(out.find("alt=\"[Link] \""), std::string::npos);
    // The target follows the closing anchor tag as plain escaped text, and the link has no
    // trailing slash.
    EXPECT_NE(out.find("/pub/lnk\">lnk</a> -&gt; t &lt;x&gt;\n"), std::string::npos) << out;
}

// Three blanks follow the time: one separates the columns and two belong to the name. The line
// alone cannot show this, so the entry in ctx.names decides.
TEST_F(ListingRender, NameWithLeadingBlanksTakenFromTheNames) {
    add_to_string_list(&ctx.names, "  two blanks");
    const std::string out = render("-rw-r--r-- 1 0 0 3 Jan 01 12:00   two blanks");
    EXPECT_NE(out.find("/pub/%20%20two%20blanks\">  two blanks</a> \n"), std::string::npos) << out;
}

// With no names listed, the columns must be told apart although one is absent: 1234 is the size
// here, not a group.
TEST_F(ListingRender, FieldByFieldWithoutGroupColumn) {
    const std::string out = render("-rw-r--r-- 1 owner 1234 Mar 05 2020 file.txt");
    EXPECT_NE(out.find("alt=\"[File] \">-rw-r--r-- "), std::string::npos) << out;
    EXPECT_NE(out.find("<a href=\"ftp://example.org:2121/pub/file.txt\">file.txt</a> "), std::string::npos)
        << out;
    // A line that is no entry is still shown, marked as unknown, whereas a line of blanks writes
    // nothing and still returns 0.
    const std::string total = render("total 12");
    EXPECT_NE(total.find("alt=\"[Unkn] \">total "), std::string::npos) << total;
    EXPECT_EQ(render("   "), "");
}

// Calls list_parser directly, since render expects 0; without a context or its object the result
// is -1.
TEST_F(ListingRender, FatalChecks) {
    char line[] = "x";
    EXPECT_EQ(list_parser(line, nullptr), -1);
    ctx.obj = nullptr;
    EXPECT_EQ(list_parser(line, &ctx), -1);
}

// Expected outcome for one line; kind is not compared when name is null.
struct FormCase {
    const char *line;
    const char *name;  // nullptr: no entry is recognised
    char kind;
};

// In the lines that begin with a plus sign, the name follows the tab, and the facts before it give
// the kind: "/" for a directory, "r" for a file. A symlink's name ends before the arrow.
TEST(FtpListingForms, UnixDosAndEplf) {
    const FormCase cases[] = {
        {"drwxr-xr-x    2 0        0            4096 Dec 24 12:34 sub", "sub", 'd'},
        {"-rw-r--r--   1 ftp ftp 12 Mar  5  2020 a <b> c.txt", "a <b> c.txt", '-'},
        {"-rw-r--r-- 1 owner 1234 Mar 05 2020 no group.txt", "no group.txt", '-'},   // no group column
        {"lrwxrwxrwx 1 0 0 3 Jan 01 12:00 lnk -> target", "lnk", 'l'},
        {"12-24-26  01:05PM       <DIR>          Program Files", "Program Files", 'd'},
        {"12-24-2026  01:05PM            1234 report.txt", "report.txt", '-'},
        {"+i8388621.29609,m824255902,/,\tdev", "dev", 'd'},
        {"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF", "RFCEPLF", '-'},
        {"total 12", nullptr, 0},
        {"drwxr-xr-x 2 0 0 4096 Dec 24 12:34", nullptr, 0},   // no name at all
        {"+facts-without-a-tab", nullptr, 0},
        {"garbage -- 12-x", nullptr, 0},
    };
    for (const FormCase &c : cases) {
        quib::ftp::listing_entry e;
        const bool found = quib::ftp::parse_listing_line(c.line, &e);
        ASSERT_EQ(found, c.name != nullptr) << c.line;
        // Without an entry there is no name or kind to compare.
        if (!found) continue;
        // The parser reports the name as an offset and length into the line, so the line must
        // outlive the entry.
        EXPECT_EQ(std::string_view(c.line).substr(e.name_at, e.name_len), c.name) << c.line;
        EXPECT_EQ(e.kind, c.kind) << c.line;
    }
}

// The path is split at slashes before decoding; the other way round, %2F would create an extra
// directory. Empty segments are dropped, so "//a//b" gives directory "a" and file "b", and a
// trailing slash leaves the file empty.
TEST(FtpPath, SegmentsDecodedOneByOneAndType) {
    auto p = quib::ftp::split_ftp_path("/pub/dir%20one/file%2Fname.txt");
    EXPECT_EQ(p.dirs, (std::vector<std::string>{"pub", "dir one"}));
    EXPECT_EQ(p.file, "file/name.txt");   // %2F stays inside its segment
    EXPECT_EQ(p.type, 'i');
    p = quib::ftp::split_ftp_path("/pub/;type=d");
    EXPECT_EQ(p.dirs, (std::vector<std::string>{"pub"}));
    EXPECT_EQ(p.file, "");
    EXPECT_EQ(p.type, 'd');
    p = quib::ftp::split_ftp_path("/readme;TYPE=A");
    EXPECT_EQ(p.file, "readme;TYPE=A");   // the type word is lower case
    p = quib::ftp::split_ftp_path("/readme;type=a");
    EXPECT_EQ(p.file, "readme");
    EXPECT_EQ(p.type, 'a');
    p = quib::ftp::split_ftp_path("/x;type=q");
    // Only a known type letter is cut off; with any other, the whole suffix stays part of the file
    // name.
    EXPECT_EQ(p.file, "x;type=q");
    p = quib::ftp::split_ftp_path("/");
    EXPECT_TRUE(p.dirs.empty());
    EXPECT_EQ(p.file, "");
    p = quib::ftp::split_ftp_path("//a//b");
    EXPECT_EQ(p.dirs, (std::vector<std::string>{"a"}));
    EXPECT_EQ(p.file, "b");
}

// The port stands between three equal delimiters and a closing one, and the delimiter need not be
// a bar. 0 signals failure, which is unambiguous as it is no usable port. 70000 exceeds 65535, and
// the next two cases lack a delimiter.
TEST(FtpEpsv, PortOfTheReply) {
    EXPECT_EQ(quib::ftp::parse_epsv_port("229 Entering Extended Passive Mode (|||6446|)\r\n"), 6446);
    EXPECT_EQ(quib::ftp::parse_epsv_port("229 ok (!!!1025!)"), 1025);
    EXPECT_EQ(quib::ftp::parse_epsv_port("229 ok (|||0|)"), 0);
    EXPECT_EQ(quib::ftp::parse_epsv_port("229 ok (|||70000|)"), 0);
    EXPECT_EQ(quib::ftp::parse_epsv_port("229 ok (||6446|)"), 0);
    EXPECT_EQ(quib::ftp::parse_epsv_port("229 ok (|||6446"), 0);
    EXPECT_EQ(quib::ftp::parse_epsv_port("229 no parenthesis"), 0);
}

TEST_F(ListingRender, FormsWithoutNames) {
    // LIST without NLST: the name comes from the line's own form.
    std::string out = render("drwxr-xr-x 2 0 0 4096 Jan 01 12:00 my dir");
    EXPECT_NE(out.find("alt=\"[Dir ] \">drwxr-xr-x 2 0 0 4096 Jan 01 12:00 "), std::string::npos) << out;
    EXPECT_NE(out.find("<a href=\"ftp://example.org:2121/pub/my%20dir/\">my dir</a>"), std::string::npos) << out;
    out = render("12-24-26  01:05PM       <DIR>          Program Files");
    EXPECT_NE(out.find("alt=\"[Dir ] \""), std::string::npos) << out;
    EXPECT_NE(out.find("/pub/Program%20Files/\">Program Files</a>"), std::string::npos) << out;
    // Icons are drawn inside the page unless an icon host is configured.
    EXPECT_NE(out.find("src=\"data:image/svg+xml;base64,"), std::string::npos) << out;
    EXPECT_EQ(out.find("icons/"), std::string::npos) << out;
}

TEST_F(ListingRender, NlstNamesOnly) {
    // The whole line is now the name, blanks included. Nothing in it tells the kind of entry, so
    // the link carries no trailing slash.
    ctx.names_only = 1;
    const std::string out = render("a b.txt");
    EXPECT_NE(out.find("<a href=\"ftp://example.org:2121/pub/a%20b.txt\">a b.txt</a>"), std::string::npos) << out;
}

// An FTP command ends at its line end, so "a\r\nDELE x" would reach the server as two commands.
// Blanks are allowed within an argument, and a null pointer gives false, so callers must handle a
// missing name themselves.
TEST(FtpCommandSafety, LineEndsAreUnsafe) {
    EXPECT_TRUE(quib::ftp::unsafe_for_command("a\r\nDELE x"));
    EXPECT_TRUE(quib::ftp::unsafe_for_command("a\n"));
    EXPECT_FALSE(quib::ftp::unsafe_for_command("dir/a b.txt"));
    EXPECT_FALSE(quib::ftp::unsafe_for_command(nullptr));
}

}  // namespace
