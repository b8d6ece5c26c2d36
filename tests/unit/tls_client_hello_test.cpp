// The reader of an intercepted CONNECT's first bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/client_hello.h"

namespace {

using quib::tls::Hello;
using Bytes = std::vector<unsigned char>;

void put16(Bytes &b, size_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

// A ClientHello body with an SNI extension for name (none when empty)
// and one other extension before it.
Bytes hello_body(const std::string &name) {
    Bytes b = {3, 3};
    b.insert(b.end(), 32, 7);              // random
    b.push_back(0);                         // session id
    put16(b, 2); b.push_back(0x13); b.push_back(0x01);  // one cipher suite
    b.push_back(1); b.push_back(0);         // null compression
    Bytes ext;
    put16(ext, 0x000a); put16(ext, 4); put16(ext, 2); put16(ext, 0x001d);  // groups
    if (!name.empty()) {
        put16(ext, 0);
        put16(ext, name.size() + 5);
        put16(ext, name.size() + 3);
        ext.push_back(0);
        put16(ext, name.size());
        ext.insert(ext.end(), name.begin(), name.end());
    }
    put16(b, ext.size());
    b.insert(b.end(), ext.begin(), ext.end());
    return b;
}

Bytes handshake(const Bytes &body) {
    Bytes h = {1, static_cast<unsigned char>(body.size() >> 16), static_cast<unsigned char>(body.size() >> 8),
               static_cast<unsigned char>(body.size())};
    h.insert(h.end(), body.begin(), body.end());
    return h;
}

// The handshake bytes in records of at most `slice` bytes each.
Bytes records(const Bytes &hs, size_t slice) {
    Bytes out;
    for (size_t at = 0; at < hs.size(); at += slice) {
        const size_t n = std::min(slice, hs.size() - at);
        out.push_back(22); out.push_back(3); out.push_back(1);
        put16(out, n);
        out.insert(out.end(), hs.begin() + static_cast<long>(at), hs.begin() + static_cast<long>(at + n));
    }
    return out;
}

Hello read(const Bytes &b, std::string &name) { return quib::tls::read_client_hello(b.data(), b.size(), name); }

TEST(TlsClientHello, ServerNameLowerCased) {
    std::string name = "stale";
    EXPECT_EQ(read(records(handshake(hello_body("WWW.Example.Test")), 16384), name), Hello::Complete);
    EXPECT_EQ(name, "www.example.test");
}

TEST(TlsClientHello, NoServerName) {
    std::string name;
    EXPECT_EQ(read(records(handshake(hello_body("")), 16384), name), Hello::Complete);
    EXPECT_EQ(name, "");
}

TEST(TlsClientHello, HelloAcrossRecords) {
    std::string name;
    EXPECT_EQ(read(records(handshake(hello_body("split.example")), 10), name), Hello::Complete);
    EXPECT_EQ(name, "split.example");
}

TEST(TlsClientHello, EveryPrefixIsIncomplete) {
    const Bytes whole = records(handshake(hello_body("a.example")), 30);
    for (size_t n = 1; n < whole.size(); ++n) {
        std::string name;
        EXPECT_EQ(quib::tls::read_client_hello(whole.data(), n, name), Hello::Incomplete) << n;
        EXPECT_EQ(name, "");
    }
}

TEST(TlsClientHello, BadNamesAreNoName) {
    const std::vector<std::string> names = {"a b.example", "a..example", "\x01x", std::string(64, 'a') + ".example"};
    for (const std::string &bad : names) {
        std::string name;
        EXPECT_EQ(read(records(handshake(hello_body(bad)), 16384), name), Hello::Complete) << bad;
        EXPECT_EQ(name, "") << bad;
    }
}

TEST(TlsClientHello, NotTls) {
    std::string name;
    const std::string http = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(read(Bytes(http.begin(), http.end()), name), Hello::NotTls);
    Bytes server_hello = records(handshake(hello_body("x.example")), 16384);
    server_hello[5] = 2;  // a ServerHello is no ClientHello
    EXPECT_EQ(read(server_hello, name), Hello::NotTls);
    Bytes liar = records(handshake(hello_body("x.example")), 16384);
    liar[9] += 1;  // the body claims more than its record holds: the extensions overrun
    liar.insert(liar.end(), {22, 3, 1, 0, 1, 0});
    EXPECT_NE(read(liar, name), Hello::Complete);
    const Bytes huge = {22, 3, 1, 0xff, 0xff};
    EXPECT_EQ(read(huge, name), Hello::NotTls);
}

}  // namespace
