// Query building and answer parsing on crafted datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dns/dns_wire.h"
#include "dns_test_bytes.h"

using namespace quib::dns;

using namespace dns_test;

namespace {

// Gives network byte order, the form in which the parser returns addresses.
uint32_t addr(const char *dotted) { return inet_addr(dotted); }

}  // namespace

// The twelve header bytes are the identifier, flags with only "recursion desired" set, a question
// count of 1 and three zero counts. The name follows as length-prefixed labels closed by a zero,
// then type A and class IN.
TEST(DnsQuery, BuildsRecursiveAQuestion) {
    Bytes q = make_query(0xbeef, "www.example.org");
    Bytes expected{0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                   3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0,
                   0, 1, 0, 1};
    EXPECT_EQ(q, expected);
}

TEST(DnsQuery, RefusesBadNames) {
    std::string label63(63, 'a'), label64(64, 'a');
    std::string long_name;
    while (long_name.size() < 254) long_name += "abcdefghi.";
    // The loop stops at 260 characters, and this cuts the name to 254, one over the limit. Neither
    // this name nor its 253-character prefix ends in a dot, so length alone decides both cases.
    long_name.resize(254);
    struct { std::string name; bool ok; } cases[] = {
        {"a", true}, {label63 + ".org", true}, {"a.b.c", true},
        {"", false}, {".", false}, {"a..b", false}, {".a", false}, {"a.", false},
        {label64 + ".org", false}, {long_name, false}, {long_name.substr(0, 253), true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(valid_query_name(c.name), c.ok) << c.name;
        // Larger than any query needs, so a result of 0 can only come from the name. The 20-byte
        // buffer below tests the opposite: a good name whose query needs 33 bytes.
        Bytes out(kDatagramSize + 100);
        EXPECT_EQ(build_a_query(1, c.name, out) != 0, c.ok) << c.name;
    }
    Bytes tiny(20);
    EXPECT_EQ(build_a_query(1, "www.example.org", tiny), 0u);   // does not fit
}

// Four records are announced and two are addresses. The CNAME, whose data itself contains a
// compression pointer, and the AAAA record must be stepped over by their lengths, and the
// addresses keep their order in the datagram.
TEST(DnsAnswer, CollectsAddressRecordsAndSkipsOthers) {
    Bytes q = make_query(0x1234, "multi.test.lan");
    Bytes cname = record(5, kClassIn, {3, 'f', 'o', 'o', 0xc0, 0x0c});
    Bytes aaaa = record(28, kClassIn, Bytes(16, 1));
    Bytes r = response(q, 4, concat({cname, a_record("10.0.0.1"), aaaa, a_record("10.0.0.2")}));
    Answer a = parse_a_answer(r, q);
    EXPECT_EQ(a.verdict, Verdict::Addresses);
    EXPECT_EQ(a.addresses, (std::vector<uint32_t>{addr("10.0.0.1"), addr("10.0.0.2")}));
}

TEST(DnsAnswer, JudgesHeaderAndQuestion) {
    Bytes q = make_query(0x1234, "one.test.lan");
    Bytes good = response(q, 1, a_record("10.9.8.7"));
    Bytes upper = good;
    // The header takes 12 bytes and the first label's length one more, so byte 13 is the first
    // letter of the name. Names compare without regard to case.
    upper[13] = 'O';                                      // name echoed in another case
    Bytes wrong_id = good;
    wrong_id[1] ^= 1;
    // These flags lack the top bit, which marks a response.
    Bytes not_response = response(q, 1, a_record("10.9.8.7"), 0x0100);
    Bytes other_name = response(make_query(0x1234, "two.test.lan"), 1, a_record("10.9.8.7"));
    Bytes other_type = good;
    // The encoded name takes 14 bytes, so the question type starts at byte 26 and its low byte is
    // byte 27.
    other_type[kHeaderSize + 14 + 1] = 28;               // AAAA question
    Bytes no_question = good;
    no_question[5] = 0;
    // Response code 3 with no records is a failure, while the next datagram reports success with
    // no records and is judged NoAddress.
    Bytes nxdomain = response(q, 0, {}, 0x8183);
    Bytes nodata = response(q, 0, {});

    struct { const char *what; const Bytes &dgram; Verdict v; } cases[] = {
        {"good", good, Verdict::Addresses},
        {"case", upper, Verdict::Addresses},
        {"wrong id", wrong_id, Verdict::NotOurs},
        {"not a response", not_response, Verdict::NotOurs},
        {"other name", other_name, Verdict::NotOurs},
        {"other type", other_type, Verdict::NotOurs},
        {"no question", no_question, Verdict::NotOurs},
        {"nxdomain", nxdomain, Verdict::Failed},
        {"no data", nodata, Verdict::NoAddress},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_a_answer(c.dgram, q).verdict, c.v) << c.what;
    // The flags are reported for a failed answer too, so a caller can see the response code.
    EXPECT_EQ(parse_a_answer(nxdomain, q).flags, 0x8183);
}

TEST(DnsAnswer, StaysWithinReceivedBytes) {
    Bytes q = make_query(7, "one.test.lan");
    Bytes good = response(q, 2, concat({a_record("10.0.0.1"), a_record("10.0.0.2")}));
    // Every cut of a good answer parses without reading past its end; cuts
    // inside the question are not answers at all.
    for (size_t len = 0; len < good.size(); ++len) {
        Answer a = parse_a_answer({good.data(), len}, q);
        // The question ends at byte 30 and an A record takes 16 bytes, so the first record is
        // complete from 46 bytes on. The full answer has 62; a cut from 46 to 61 must yield one
        // address, even though the header still announces two.
        size_t first_record_end = kHeaderSize + (q.size() - kHeaderSize) + 16;
        if (len < q.size()) EXPECT_EQ(a.verdict, Verdict::NotOurs) << len;
        else if (len < first_record_end) EXPECT_EQ(a.verdict, Verdict::NoAddress) << len;
        else EXPECT_EQ(a.addresses.size(), 1u) << len;
    }
    // One byte short of a header.
    EXPECT_TRUE(parse_a_answer({q.data(), 11}, q).verdict == Verdict::NotOurs);

    Bytes long_a = response(q, 1, record(kTypeA, kClassIn, {10, 0, 0, 1, 9}));
    Bytes short_a = response(q, 1, record(kTypeA, kClassIn, {10, 0, 0}));
    Bytes past_end = response(q, 1, record(kTypeA, kClassIn, {10, 0, 0, 1}, 300));
    Bytes skipped_past_end = response(q, 2, concat({record(16, kClassIn, {1, 'x'}, 400), a_record("10.0.0.1")}));
    Bytes zero = response(q, 1, a_record("0.0.0.0"));
    for (const Bytes *b : {&long_a, &short_a, &past_end, &skipped_past_end, &zero}) {
        Answer a = parse_a_answer(*b, q);
        EXPECT_EQ(a.verdict, Verdict::NoAddress);
        EXPECT_TRUE(a.addresses.empty());
    }
}

TEST(DnsAnswer, LooksAtFifteenRecordsAtMost) {
    Bytes q = make_query(7, "many.test.lan");
    Bytes records;
    for (int i = 1; i <= 20; ++i) {
        std::string dotted = "10.0.0." + std::to_string(i);
        Bytes r = a_record(dotted.c_str());
        records.insert(records.end(), r.begin(), r.end());
    }
    Answer a = parse_a_answer(response(q, 20, records), q);
    // Stops the test here if the count is wrong, because back() on an empty vector is undefined.
    ASSERT_EQ(a.addresses.size(), 15u);
    EXPECT_EQ(a.addresses.back(), addr("10.0.0.15"));
}

TEST(DnsName, FollowsBackwardPointersAndRefusesLoops) {
    // offset 0: "a.b" ; offset 5: "c" + pointer to 0 ; offset 9: pointer to 5
    Bytes msg{1, 'a', 1, 'b', 0, 1, 'C', 0xc0, 0x00, 0xc0, 0x05};
    std::string name;
    size_t pos = 5;
    ASSERT_TRUE(read_name(msg, &pos, &name));
    EXPECT_EQ(name, "c.a.b");
    // The position moves past the first pointer, not to where the pointed-to name ends: one length
    // byte, one letter and two pointer bytes from offset 5 give 9. The upper-case C in the message
    // comes back in lower case.
    EXPECT_EQ(pos, 9u);
    pos = 9;
    ASSERT_TRUE(read_name(msg, &pos, &name));
    EXPECT_EQ(name, "c.a.b");
    EXPECT_EQ(pos, 11u);

    // The forward pointer is refused although it leads to a well-formed name. Accepting only
    // pointers to earlier offsets is what guarantees that following them ends.
    struct { const char *what; Bytes msg; size_t start; } bad[] = {
        {"pointer to itself", {0xc0, 0x00}, 0},
        {"two pointers in a ring", {0xc0, 0x02, 0xc0, 0x00}, 2},
        {"forward pointer", {0xc0, 0x02, 1, 'a', 0}, 0},
        {"label through the end", {5, 'a', 'b'}, 0},
        {"no terminating zero", {1, 'a'}, 0},
        {"cut pointer", {1, 'a', 0xc0}, 0},
        {"reserved label type", {0x40, 'a', 0}, 0},
        {"start past the end", {0}, 1},
    };
    for (const auto &b : bad) {
        size_t p = b.start;
        EXPECT_FALSE(read_name(b.msg, &p, &name)) << b.what;
    }

    // A chain of backward pointers building a name longer than 255 bytes.
    Bytes chain{63};
    chain.insert(chain.end(), 63, 'x');
    chain.push_back(0);
    for (int i = 0; i < 5; ++i) {
        // Finds the start of the previous piece: the first takes 65 bytes (length, 63 letters,
        // zero), each later one 66 (length, 63 letters, pointer). The last hop points to offset
        // 263, so the pointer's high bits are needed as well.
        size_t prev = chain.size() - (i == 0 ? 65 : 66);
        Bytes hop{63};
        hop.insert(hop.end(), 63, 'y');
        hop.push_back(static_cast<uint8_t>(0xc0 | (prev >> 8)));
        hop.push_back(static_cast<uint8_t>(prev & 0xff));
        chain.insert(chain.end(), hop.begin(), hop.end());
    }
    // Starts at the last hop. Every pointer goes backward, so the loop rule does not apply, and
    // only the length limit can refuse these six labels of 63 letters.
    size_t p = chain.size() - 66;
    EXPECT_FALSE(read_name(chain, &p, &name));
}

TEST(DnsAnswer, CompressionLoopInOwnerEndsParsing) {
    Bytes q = make_query(9, "one.test.lan");
    Bytes r = response(q, 2, {});
    size_t loop_at = r.size();
    // The owner name is a pointer to its own offset, 30.
    r.push_back(static_cast<uint8_t>(0xc0 | (loop_at >> 8)));
    r.push_back(static_cast<uint8_t>(loop_at & 0xff));
    Bytes rest = a_record("10.0.0.1");
    // Drops the record's normal two-byte owner, so the loop stands in its place and the rest is a
    // valid A record. Parsing has to give up at the owner and not collect the address behind it.
    r.insert(r.end(), rest.begin() + 2, rest.end());
    Answer a = parse_a_answer(r, q);
    EXPECT_EQ(a.verdict, Verdict::NoAddress);
}
