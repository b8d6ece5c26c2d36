// Kept partial content: reading Content-Range, the strong validators that
// let pieces be combined, the range a request asks for, If-Range, and
// pieces in the URL table combined into larger pieces and full copies.
#include <gtest/gtest.h>

#include <string>

#include "cache/engine_util.h"
#include "cache/obj_flags.h"
#include "cache/pieces.h"
#include "cache_test_util.h"
#include "quib/cache.h"
#include "util/clock.h"

using namespace cache_test;
using quib::engine::OBJ_PARTIAL;
using quib::engine::piece_span;

namespace {

// A thousand letters that repeat every 26, so that a piece put at a wrong offset shows up in a
// comparison: byte 250 is q and byte 500 is g.
const std::string kDoc = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}();

// An object of the table holding the answer `head` (status line and
// fields) with `body`, complete, found by nobody until made visible.
mem_obj *answer_obj(const url *u, const std::string &head, const std::string &body) {
    // NEW_ONLY gives a separate object on each call, so one URL can have several pieces at once.
    // The reference taken here passes to the caller, who gives it back with leave_obj.
    mem_obj *obj = locate_in_mem(const_cast<url *>(u),
                                 LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY | LOCATE_MEMORY_ONLY, nullptr,
                                 nullptr);
    server_answer a{};
    // The length is that of the body given, whatever the Content-Range in head says, so a test can
    // make the two disagree. The head must end with a line break, since the next field follows it
    // directly.
    const std::string block = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(feed(&a, obj, block, block.size()), 0);
    quib::engine::take_answer(obj, a);
    // The times are set before set_expiry so that the lifetime is counted from now and the object
    // is fresh.
    obj->request_time = obj->response_time = quib::clock_now();
    TestRequest rq(u->host, u->path);
    set_expiry(&rq.rq, obj);
    {
        quib::MutexGuard g(obj->lock);
        // The object has no writer left once the whole answer is fed in. This is put right under
        // its lock before the state changes to ready.
        obj->writers = 0;
    }
    change_state(obj, STATE_READY);
    return obj;
}

// A kept piece of kDoc, bytes first..last, under `validator` fields.
mem_obj *piece(const url *u, int first, int last, const std::string &fields = "ETag: \"v1\"\r\n") {
    const std::string head = "HTTP/1.1 206 Partial Content\r\nCache-Control: max-age=600\r\n" + fields +
                             "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                             std::to_string(kDoc.size()) + "\r\n";
    // Both ends are included, hence the + 1: bytes 0 to 299 make 300.
    mem_obj *obj = answer_obj(u, head, kDoc.substr(first, last - first + 1));
    EXPECT_TRUE(quib::engine::keep_as_piece(obj));
    // Once the flag is cleared lookups can find the piece. It is not yet combined with others; a
    // test calls file_piece for that.
    quib::clear_obj_flags(obj, OBJ_NEW);
    return obj;
}

// The first buffer of the container is skipped because the body starts in the one after it.
std::string body_of(mem_obj *obj) { return chain_text(obj->container ? obj->container->next : nullptr); }

// The range is set directly in the request fields. A to of -1 leaves the end open, and a suffix
// above 0 asks for that many last bytes, with from and to left at 0.
struct RangeRequest : TestRequest {
    RangeRequest(const char *host, const char *path, int from, int to, int suffix = 0) : TestRequest(host, path) {
        rq.meth = METH_GET;
        rq.flags |= RQ_HAS_RANGE;
        rq.range_from = from;
        rq.range_to = to;
        rq.range_suffix = suffix;
    }
};

class Pieces : public ::testing::Test {
protected:
    // The global second counter is set by hand before each test so that code reading it sees the
    // present time. atomic_ref gives an atomic store on a plain time_t.
    void SetUp() override { std::atomic_ref<time_t>(global_sec_timer).store(time(nullptr)); }
};

TEST_F(Pieces, ContentRangeIsReadStrictly) {
    struct Case { const char *text; bool ok; long long first, last, total; };
    // The unit may be in any case and have blanks around it, but the range must be a single one
    // that fits its length. For a length of 1000 the last byte is 999, so 0-1000 is refused. The
    // row with eleven digits is consistent in itself, yet its numbers do not fit a 32-bit int.
    const Case cases[] = {
        {"bytes 0-99/1000", true, 0, 99, 1000},
        {"  BYTES 100-999/1000 ", true, 100, 999, 1000},
        {"bytes 0-999/1000", true, 0, 999, 1000},
        {"bytes 0-99/*", false, 0, 0, 0},          // length unknown
        {"bytes */1000", false, 0, 0, 0},
        {"bytes 100-99/1000", false, 0, 0, 0},
        {"bytes 0-1000/1000", false, 0, 0, 0},
        {"bytes=0-99/1000", false, 0, 0, 0},
        {"bytes 0-99/1000, 200-299/1000", false, 0, 0, 0},
        {"bytes 0-99999999999/100000000000", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        piece_span s;
        EXPECT_EQ(quib::engine::parse_content_range(c.text, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s.first, c.first) << c.text;
            EXPECT_EQ(s.last, c.last) << c.text;
            EXPECT_EQ(s.total, c.total) << c.text;
        }
    }
    piece_span s;
    EXPECT_FALSE(quib::engine::parse_content_range(nullptr, s));
}

TEST_F(Pieces, OnlyAStrongValidatorLetsA206BeKept) {
    TestUrl u("http", "validators.test", 80, "/v");
    const std::string range = "Content-Range: bytes 0-9/1000\r\n";
    struct Case { std::string fields; std::string validator; };
    // The validator is E followed by the tag with its quotes, or L followed by the Last-Modified
    // date; an empty string means there is no strong one. The accepted date lies a day before the
    // Date field.
    const Case cases[] = {
        {"ETag: \"v1\"\r\n", "E\"v1\""},
        {"ETag: W/\"v1\"\r\n", ""},
        {"Date: Mon, 02 Jan 2023 10:00:00 GMT\r\nLast-Modified: Sun, 01 Jan 2023 10:00:00 GMT\r\n",
         "LSun, 01 Jan 2023 10:00:00 GMT"},
        // A Last-Modified as late as the Date may change within the second.
        {"Date: Mon, 02 Jan 2023 10:00:00 GMT\r\nLast-Modified: Mon, 02 Jan 2023 10:00:00 GMT\r\n", ""},
        {"Last-Modified: Sun, 01 Jan 2023 10:00:00 GMT\r\n", ""},  // no Date to judge it by
        {"", ""},
    };
    for (const Case &c : cases) {
        mem_obj *obj = answer_obj(&u.u, "HTTP/1.1 206 Partial Content\r\nCache-Control: max-age=60\r\n" + c.fields + range,
                                  kDoc.substr(0, 10));
        EXPECT_EQ(quib::engine::strong_validator(obj), c.validator) << c.fields;
        EXPECT_EQ(quib::engine::keep_as_piece(obj), !c.validator.empty()) << c.fields;
        // Marked dead before it is released, so that the next case, which uses the same URL, does
        // not meet this object.
        quib::set_obj_flags(obj, OBJ_DEAD);
        leave_obj(obj);
    }
    // Strong, yet not a piece: a list's answer, a private one, one that
    // varies, a length that disagrees with the range.
    const std::string not_kept[] = {
        "HTTP/1.1 206 Partial Content\r\nCache-Control: max-age=60\r\nETag: \"v1\"\r\nContent-Type: multipart/byteranges; boundary=x\r\n",
        "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nCache-Control: private\r\n" + range,
        "HTTP/1.1 206 Partial Content\r\nCache-Control: max-age=60\r\nETag: \"v1\"\r\nVary: Accept\r\n" + range,
        "HTTP/1.1 206 Partial Content\r\nCache-Control: max-age=60\r\nETag: \"v1\"\r\nContent-Range: bytes 0-19/1000\r\n",
        "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nETag: \"v1\"\r\n",
    };
    // The body is ten bytes in each case. That fits the range 0-9 but not 0-19, which promises
    // twenty. A refused object must also stay without the partial flag.
    for (const std::string &head : not_kept) {
        mem_obj *obj = answer_obj(&u.u, head, kDoc.substr(0, 10));
        EXPECT_FALSE(quib::engine::keep_as_piece(obj)) << head;
        EXPECT_FALSE(quib::obj_has(obj, OBJ_PARTIAL));
        quib::set_obj_flags(obj, OBJ_DEAD);
        leave_obj(obj);
    }
}

TEST_F(Pieces, TheRangeAskedForInADocument) {
    struct Case { int from, to, suffix; bool ok; long long first, last; };
    // The document has 1000 bytes. An end past it is cut to 999, the last 300 bytes start at 700,
    // and a suffix longer than the document gives all of it.
    const Case cases[] = {
        {100, 199, 0, true, 100, 199},
        {100, -1, 0, true, 100, 999},
        {100, 5000, 0, true, 100, 999},
        {0, 0, 0, true, 0, 0},
        {0, 0, 300, true, 700, 999},
        {0, 0, 5000, true, 0, 999},
        {1000, -1, 0, false, 0, 0},   // starts beyond the end
        {200, 100, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        RangeRequest r("ranges.test", "/r", c.from, c.to, c.suffix);
        long long first = -1, last = -1;
        EXPECT_EQ(quib::engine::requested_range(&r.rq, 1000, first, last), c.ok) << c.from << "-" << c.to;
        if (c.ok) {
            EXPECT_EQ(first, c.first) << c.from << "-" << c.to;
            EXPECT_EQ(last, c.last) << c.from << "-" << c.to;
        }
    }
    RangeRequest listed("ranges.test", "/r", 0, 10);
    // With this field set there is no range to serve, although 0-10 would be valid by itself.
    listed.rq.range_ignored = 1;
    long long first, last;
    EXPECT_FALSE(quib::engine::requested_range(&listed.rq, 1000, first, last));
}

TEST_F(Pieces, IfRangeComparesStrongly) {
    TestUrl u("http", "ifrange.test", 80, "/i");
    // Two pieces of the same URL, one known by its tag and one by its date, so each condition is
    // tried against both kinds. They are not passed to file_piece.
    mem_obj *tagged = piece(&u.u, 0, 99);
    mem_obj *dated = piece(&u.u, 0, 99,
                           "Date: Mon, 02 Jan 2023 10:00:00 GMT\r\nLast-Modified: Sun, 01 Jan 2023 10:00:00 GMT\r\n");
    struct Case { const char *if_range; bool tagged_holds, dated_holds; };
    // A tag or a date holds only for the piece that has that validator. A weak tag fails even when
    // its text is the same, and a date one second later fails too. Without If-Range the condition
    // holds.
    const Case cases[] = {
        {nullptr, true, true},
        {"\"v1\"", true, false},
        {"W/\"v1\"", false, false},
        {"\"v2\"", false, false},
        {"Sun, 01 Jan 2023 10:00:00 GMT", false, true},
        {"Sun, 01 Jan 2023 10:00:01 GMT", false, false},
    };
    for (const Case &c : cases) {
        RangeRequest r("ifrange.test", "/i", 0, 9);
        if (c.if_range) r.header("If-Range:", c.if_range);
        EXPECT_EQ(quib::engine::if_range_holds(&r.rq, tagged), c.tagged_holds) << (c.if_range ? c.if_range : "");
        EXPECT_EQ(quib::engine::if_range_holds(&r.rq, dated), c.dated_holds) << (c.if_range ? c.if_range : "");
    }
    // Takes the pieces out of the table first; the test's own references are given back after
    // that.
    quib::engine::drop_pieces(&u.u);
    leave_obj(tagged);
    leave_obj(dated);
}

TEST_F(Pieces, PiecesThatTouchAreCombinedUntilTheDocumentIsWhole) {
    TestUrl u("http", "combine.test", 80, "/doc");
    mem_obj *a = piece(&u.u, 0, 299);
    leave_obj(a);
    // Bytes 300 to 499 are still missing, so filing this piece cannot join it to the first.
    mem_obj *b = piece(&u.u, 500, 999);
    quib::engine::file_piece(b);   // a gap to the first: both stay
    leave_obj(b);
    {
        RangeRequest inside("combine.test", "/doc", 600, 699);
        mem_obj *found = quib::engine::piece_for(&inside.rq);
        EXPECT_EQ(found, b);
        if (found) leave_obj(found);
        // The range 200-600 starts in one piece and ends in the other, with the gap between, so no
        // single piece can serve it.
        RangeRequest across("combine.test", "/doc", 200, 600);
        EXPECT_EQ(quib::engine::piece_for(&across.rq), nullptr);
    }
    // This piece closes the gap and overlaps both neighbours: bytes 250-299 are also in the first
    // and 500-520 in the second. Together they cover 0-999, all 1000 bytes, and the overlaps must
    // not appear twice in the body.
    mem_obj *c = piece(&u.u, 250, 520);
    quib::engine::file_piece(c);
    // After combining, the filed piece is replaced by the full copy and marked dead; the reference
    // held here must still be released.
    EXPECT_TRUE(quib::obj_has(c, OBJ_DEAD));
    leave_obj(c);
    // There is no LOCATE_CREATE here, so the lookup returns the copy made by combining or null.
    mem_obj *full = locate_in_mem(&u.u, LOCATE_TAKE_REF | LOCATE_ANY_VARIANT | LOCATE_MEMORY_ONLY, nullptr, nullptr);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->status_code, 200);
    EXPECT_FALSE(quib::obj_has(full, OBJ_PARTIAL | OBJ_NEW | OBJ_DEAD));
    EXPECT_EQ(full->content_length, static_cast<int>(kDoc.size()));
    EXPECT_EQ(body_of(full), kDoc);
    auto pairs = header_pairs(full);
    ASSERT_FALSE(pairs.empty());
    EXPECT_EQ(pairs.front().second, "200 OK");
    // A full copy must not carry the Content-Range of the pieces it was made from, just as its
    // status is now 200 and no longer 206.
    bool range_field = false;
    for (const auto &p : pairs) range_field = range_field || p.first == "Content-Range:";
    EXPECT_FALSE(range_field);
    EXPECT_EQ(quib::engine::drop_pieces(&u.u), 0);  // none is left
    quib::set_obj_flags(full, OBJ_DEAD);
    leave_obj(full);
}

TEST_F(Pieces, ANewValidatorRetiresTheOlderPieces) {
    TestUrl u("http", "retire.test", 80, "/doc");
    mem_obj *old = piece(&u.u, 0, 499);
    leave_obj(old);
    // By position these two halves would make the whole document, so the differing tag is the one
    // thing that keeps them apart.
    mem_obj *fresh = piece(&u.u, 500, 999, "ETag: \"v2\"\r\n");
    quib::engine::file_piece(fresh);
    EXPECT_FALSE(quib::obj_has(fresh, OBJ_DEAD));   // not combined with the older version
    // No full copy was made, and the piece that remains is not returned by an ordinary lookup.
    EXPECT_EQ(locate_in_mem(&u.u, LOCATE_ANY_VARIANT | LOCATE_MEMORY_ONLY, nullptr, nullptr), nullptr);
    RangeRequest r("retire.test", "/doc", 0, 9);
    // Bytes 0-9 were in the older piece alone, so finding nothing shows that it was retired.
    EXPECT_EQ(quib::engine::piece_for(&r.rq), nullptr);
    leave_obj(fresh);
    // The count is 1: the new piece was the only one left to drop.
    EXPECT_EQ(quib::engine::drop_pieces(&u.u), 1);
}

}  // namespace
