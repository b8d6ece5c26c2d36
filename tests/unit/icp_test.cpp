// ICP datagrams (build and bounded parse), the answers to malformed
// datagrams over a real loopback socket, and the completion of a pending
// query by HIT and MISS answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "icp/icp.h"
#include "icp/icp_wire.h"
#include "util/inet_address.h"

using namespace quib::icp;

namespace {

// Builds a header by hand so that tests can pair an opcode and length field with a datagram that
// does not fit them. The number fields are big-endian and the bytes after the request number stay
// zero.
std::string header_bytes(uint8_t op, uint16_t len, uint32_t reqnum) {
    std::string h(kHeaderSize, '\0');
    h[0] = static_cast<char>(op);
    h[1] = 2;
    h[2] = static_cast<char>(len >> 8);
    h[3] = static_cast<char>(len & 0xFF);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(reqnum >> (24 - 8 * i));
    return h;
}

TEST(IcpWire, BuildsQueryAnswerAndErr) {
    const std::string q = build_message(ICP_OP_QUERY, 0x01020304, "http://a.b/x");
    // A query has a four-byte requester field between the header and the URL: 20 + 4 + 12
    // characters + terminator = 37 bytes.
    ASSERT_EQ(q.size(), 20u + 4 + 12 + 1);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[1], 2);
    EXPECT_EQ(static_cast<uint8_t>(q[2]) * 256 + static_cast<uint8_t>(q[3]), static_cast<int>(q.size()));
    EXPECT_EQ(q.substr(4, 4), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(q.substr(8, 16), std::string(16, '\0'));  // options, data, sender, requester
    // The explicit length of 13 keeps the terminating zero in the comparison; a plain literal
    // would stop before it.
    EXPECT_EQ(q.substr(24), std::string("http://a.b/x\0", 13));

    const std::string hit = build_message(ICP_OP_HIT, 7, "http://a.b/x");
    // Answers have no requester field, so the URL starts right after the header, at byte 20.
    ASSERT_EQ(hit.size(), 20u + 12 + 1);
    EXPECT_EQ(hit.substr(20), std::string("http://a.b/x\0", 13));

    // An ERR is a bare header; the URL passed in is dropped.
    const std::string err = build_message(ICP_OP_ERR, 9, "ignored");
    ASSERT_EQ(err.size(), 20u);
    EXPECT_EQ(err[0], 4);
    EXPECT_EQ(err[3], 20);

    // The URL alone already fills the maximum, leaving no room for header and terminator. The
    // failure is reported as an empty string, not a shortened message.
    EXPECT_TRUE(build_message(ICP_OP_HIT, 1, std::string(kMaxMessage, 'a')).empty());
}

TEST(IcpWire, ParsesBoundedDatagrams) {
    const std::string good = build_message(ICP_OP_QUERY, 42, "http://h/p");
    // status and url_ok are separate expectations: with one byte extra the length is wrong, yet a
    // terminated URL can still be read.
    struct Case {
        const char *name;
        std::string msg;
        parse_status status;
        bool url_ok;
        std::string url;
    } cases[] = {
        {"query", good, parse_status::ok, true, "http://h/p"},
        {"empty", "", parse_status::too_short, false, ""},
        {"19 bytes", good.substr(0, 19), parse_status::too_short, false, ""},
        {"truncated url", good.substr(0, good.size() - 3), parse_status::wrong_length, false, ""},
        {"one byte extra", good + "x", parse_status::wrong_length, true, "http://h/p"},
        {"unknown opcode", header_bytes(99, 20, 1), parse_status::unknown_op, false, ""},
        {"header only query", header_bytes(ICP_OP_QUERY, 20, 1), parse_status::ok, false, ""},
        {"requester only", header_bytes(ICP_OP_QUERY, 24, 1) + std::string(4, '\0'), parse_status::ok, false, ""},
        {"no terminator", header_bytes(ICP_OP_QUERY, 28, 1) + std::string(4, '\0') + "abcd",
         parse_status::ok, false, ""},
        {"empty url", header_bytes(ICP_OP_QUERY, 25, 1) + std::string(5, '\0'), parse_status::ok, true, ""},
        {"garbage", std::string("\x01\xff\xff\xff garbage garbage garbage"), parse_status::wrong_length, false, ""},
        {"oversized length", header_bytes(ICP_OP_MISS, 65535, 1), parse_status::wrong_length, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        header h;
        EXPECT_EQ(parse_header(c.msg, h), c.status);
        // Under 20 bytes there is no complete header, so there is no opcode to go by.
        if (c.status == parse_status::too_short) continue;
        std::string_view url;
        // Called even when the length was wrong, so the search for the terminator must be bounded
        // by the bytes received. The opcode matters because a query's URL starts four bytes later
        // than an answer's.
        EXPECT_EQ(payload_url(c.msg, h.opcode, url), c.url_ok);
        if (c.url_ok) {
            EXPECT_EQ(url, c.url);
        }
    }
    header h;
    ASSERT_EQ(parse_header(good, h), parse_status::ok);
    EXPECT_EQ(h.opcode, ICP_OP_QUERY);
    EXPECT_EQ(h.reqnum, 42u);
    EXPECT_EQ(h.length, good.size());
}

TEST(IcpWire, NamesKnownOpcodesOnly) {
    EXPECT_STREQ(opcode_name(ICP_OP_MISS_NOFETCH), "ICP_OP_MISS_NOFETCH");
    EXPECT_STREQ(opcode_name(ICP_OP_DECHO), "ICP_OP_DECHO");
    // An unknown opcode gives a null pointer, so a caller that prints the name needs a fallback.
    for (int op : {0, 5, 9, 12, 20, 24, 255}) EXPECT_EQ(opcode_name(static_cast<uint8_t>(op)), nullptr);
}

TEST(IcpWire, QueryUrlNamesPortUnlessTheSchemesOwn) {
    request rq{};
    char http[] = "http", ftp[] = "ftp", host[] = "h.test", path[] = "/a?b";
    rq.url.proto = http;
    rq.url.host = host;
    rq.url.path = path;
    rq.url.port = 80;
    EXPECT_EQ(query_url(rq), "http://h.test/a?b");
    // The port is named only when it differs from the scheme's default, so 80 was left out for
    // http and 8080 is not.
    rq.url.port = 8080;
    EXPECT_EQ(query_url(rq), "http://h.test:8080/a?b");
    // An ftp URL is asked for as written: port 21 is ftp's own.
    rq.url.proto = ftp;
    rq.url.port = 21;
    EXPECT_EQ(query_url(rq), "ftp://h.test/a?b");
    // The default belongs to the scheme: 80 is spelled out for ftp although http would omit it.
    rq.url.port = 80;
    EXPECT_EQ(query_url(rq), "ftp://h.test:80/a?b");
    // An IPv6 address contains colons itself, so it needs brackets to keep the port apart.
    char v6[] = "::1";
    rq.url.host = v6;
    rq.url.proto = http;
    rq.url.port = 8080;
    EXPECT_EQ(query_url(rq), "http://[::1]:8080/a?b");
}

TEST(IcpWire, RandomRequestNumbersAreNonZeroAndVary) {
    const uint32_t a = random_reqnum(), b = random_reqnum(), c = random_reqnum();
    EXPECT_NE(a, 0u);
    // Two equal draws can happen by chance, so only three equal ones fail. Zero is excluded
    // because a pending query whose number is 0 is one nobody waits for.
    EXPECT_FALSE(a == b && b == c);
}

// A bound UDP socket on loopback with its address.
struct Udp {
    int so = -1;
    sockaddr_in sa{};
    Udp() {
        so = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the system picks a free one; getsockname then writes it
        // back into sa, where tests take it as the sender's address.
        bind(so, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(so, reinterpret_cast<sockaddr *>(&sa), &len);
    }
    ~Udp() { close(so); }
    // The next datagram, or "" after a short wait.
    std::string receive(int wait_ms) const {
        pollfd p{so, POLLIN, 0};
        // A timeout (0) and a poll error (-1) both count as nothing received.
        if (poll(&p, 1, wait_ms) != 1) return {};
        char buf[2048];
        ssize_t n = recv(so, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

TEST(IcpMessages, WrongLengthAnswersErrOnlyForQueryHitMiss) {
    Udp server, neighbour;
    struct Case {
        uint8_t op;
        bool answered;
    } cases[] = {{ICP_OP_QUERY, true}, {ICP_OP_HIT, true}, {ICP_OP_MISS, true},
                 {ICP_OP_DECHO, false}, {ICP_OP_DENIED, false}, {77, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        // Length field one byte less than the datagram.
        std::string msg = header_bytes(c.op, 27, 0xCAFEBABE) + std::string(4, '\0') + "abc" + '\0';
        // The first argument is the socket answers are sent from, the last the sender they go to.
        // The datagram has 20 + 4 + 3 + 1 = 28 bytes against a stated 27.
        process_icp_msg(server.so, msg.data(), static_cast<int>(msg.size()), &neighbour.sa);
        // The long wait ends as soon as the answer arrives; expected silence always costs its full
        // 50 ms, so it is kept short.
        const std::string got = neighbour.receive(c.answered ? 2000 : 50);
        if (!c.answered) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 20u);
        // The ERR repeats the request number of the bad datagram, which lets the sender match it.
        EXPECT_EQ(got, build_message(ICP_OP_ERR, 0xCAFEBABE, {}));
    }
    // Truncated headers and empty datagrams are dropped without an answer.
    for (int len : {1, 5, 19}) {
        std::string msg = header_bytes(ICP_OP_QUERY, static_cast<uint16_t>(len), 1).substr(0, len);
        process_icp_msg(server.so, msg.data(), len, &neighbour.sa);
    }
    // One check covers all three lengths, since an answer to an earlier one would still be queued
    // on the socket.
    EXPECT_TRUE(neighbour.receive(50).empty());
}

// A pending query as its requester would leave it. No thread waits on the condition here, so the
// tests look at the signalled field instead.
struct Elem {
    icp_queue_elem q{};
    Elem(uint32_t reqnum, int expected) {
        pthread_mutex_init(&q.mutex, nullptr);
        pthread_cond_init(&q.cond, nullptr);
        q.reqnum = reqnum;
        q.expected = expected;
        q.waiting = 1;
    }
    ~Elem() {
        pthread_mutex_destroy(&q.mutex);
        pthread_cond_destroy(&q.cond);
    }
};

icp_reply reply(uint32_t reqnum, int type, uint8_t last_octet) {
    icp_reply r{};
    r.reqnum = reqnum;
    r.type = type;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | last_octet);
    a.sin_port = htons(3128);
    r.addr = quib::widen(a);
    return r;
}

TEST(IcpPending, MissesFromParentAndSiblingChooseTheParent) {
    Elem e(5, 2);
    icp_reply parent = reply(5, PEER_PARENT, 2), sibling = reply(5, PEER_SIBLING, 3);
    process_miss(&parent, &e.q);
    // A parent that misses can still fetch the object, so it is noted at once, but the requester
    // is not woken until the expected answers are in.
    EXPECT_EQ(e.q.chosen, 1);
    EXPECT_EQ(e.q.signalled, 0);  // a sibling is still awaited
    // The second of two answers completes the wait, and a sibling's miss must not displace the
    // parent.
    process_miss(&sibling, &e.q);
    EXPECT_EQ(e.q.signalled, 1);
    EXPECT_EQ(e.q.chosen_type, PEER_PARENT);
    EXPECT_TRUE(quib::same_host(e.q.chosen_addr, parent.addr));
}

TEST(IcpPending, SiblingMissesChooseNothingAndHitChooses) {
    Elem e(6, 2);
    icp_reply a = reply(6, PEER_SIBLING, 2), b = reply(6, PEER_SIBLING, 3);
    process_miss(&a, &e.q);
    process_miss(&b, &e.q);
    EXPECT_EQ(e.q.signalled, 1);
    // Signalled without a choice is a valid outcome: the requester has to test chosen before using
    // chosen_addr.
    EXPECT_EQ(e.q.chosen, 0);

    Elem h(7, 2);
    icp_reply hit = reply(7, PEER_SIBLING, 4);
    process_hit(&hit, &h.q);
    // A HIT ends the wait immediately, though only one of the two expected answers has come.
    EXPECT_EQ(h.q.signalled, 1);
    EXPECT_EQ(h.q.chosen, 1);
    EXPECT_TRUE(quib::same_host(h.q.chosen_addr, hit.addr));
}

TEST(IcpPending, AnswersWithAnotherNumberOrAfterTheWaitAreIgnored) {
    Elem e(8, 1);
    icp_reply wrong = reply(9, PEER_SIBLING, 2);
    process_hit(&wrong, &e.q);
    EXPECT_EQ(e.q.chosen, 0);
    // An answer to some other query must not use up one of the awaited ones.
    EXPECT_EQ(e.q.expected, 1);
    e.q.reqnum = 0;  // the requester stopped waiting
    // The late answer carries 0 as well, so comparing the numbers would find a match; zero has to
    // be refused in its own right.
    icp_reply late = reply(0, PEER_SIBLING, 2);
    process_hit(&late, &e.q);
    EXPECT_EQ(e.q.chosen, 0);
}

}  // namespace

namespace {

TEST(IcpAnswers, AcceptedOnlyFromAPeersAddressAndIcpPort) {
    char name[] = "sib";
    peer p{};
    p.name = name;
    // The two ports have different roles: answers are recognised by the ICP port, while the chosen
    // address must carry the HTTP port.
    p.http_port = 3128;
    p.icp_port = 4827;
    p.type = PEER_SIBLING;
    p.icp_addr.sin_family = AF_INET;
    p.icp_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.icp_addr.sin_port = htons(p.icp_port);
    // Widened only after address and port are filled in, so that both forms agree.
    p.icp_ss = quib::widen(p.icp_addr);
    // The global list now points at a local variable, so it has to be reset before the test
    // returns.
    peers = &p;
    init_icp_query_table();
    Elem e(55, 1);
    hash_entry *he = nullptr;
    // The table is keyed by request number and its data is the pending query. The reference from
    // this put is kept in he until the delete at the end.
    ASSERT_EQ(hash_put(icp_query_table(), reinterpret_cast<void *>(uintptr_t{55}), &e.q, &he), 0);

    const std::string hit = build_message(ICP_OP_HIT, 55, "http://h/");
    auto from = [](uint32_t addr, uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(addr);
        sa.sin_port = htons(port);
        return sa;
    };
    // One stranger has the right address with the wrong port, the other the right port with the
    // wrong address, so each half of the check is tested alone.
    for (sockaddr_in stranger : {from(INADDR_LOOPBACK, 4828), from(INADDR_LOOPBACK + 1, 4827)}) {
        // These answers are well formed and call for no reply, so no socket is needed.
        process_icp_msg(-1, hit.data(), static_cast<int>(hit.size()), &stranger);
    }
    EXPECT_EQ(p.answers_received, 0);
    EXPECT_EQ(e.q.chosen, 0);

    // The peer's HIT with another request number is counted and changes nothing.
    const std::string other = build_message(ICP_OP_HIT, 56, "http://h/");
    sockaddr_in real = from(INADDR_LOOPBACK, 4827);
    process_icp_msg(-1, other.data(), static_cast<int>(other.size()), &real);
    EXPECT_EQ(p.answers_received, 1);
    EXPECT_EQ(e.q.chosen, 0);

    process_icp_msg(-1, hit.data(), static_cast<int>(hit.size()), &real);
    EXPECT_EQ(p.answers_received, 2);
    // Both HITs count, including the one whose request number matched no pending query.
    EXPECT_EQ(p.hits_received, 2);
    EXPECT_NE(p.last_answer, 0);
    EXPECT_EQ(e.q.chosen, 1);
    EXPECT_EQ(e.q.chosen_type, PEER_SIBLING);
    EXPECT_EQ(quib::port_of(e.q.chosen_addr), 3128);

    const std::string denied = build_message(ICP_OP_DENIED, 55, "http://h/");
    process_icp_msg(-1, denied.data(), static_cast<int>(denied.size()), &real);
    EXPECT_EQ(p.answers_received, 3);
    // A DENIED counts as an answer from the peer but not as a hit.
    EXPECT_EQ(p.hits_received, 2);

    // The element lives on the stack, so no free function is given, and the entry must leave the
    // table before the element is destroyed.
    hash_delete(icp_query_table(), he, nullptr);
    peers = nullptr;
}

}  // namespace
