// Crafting DNS datagrams in tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dns/dns_wire.h"

namespace dns_test {

using Bytes = std::vector<uint8_t>;

inline Bytes make_query(uint16_t id, const std::string &name) {
    Bytes q(quib::dns::kDatagramSize);
    q.resize(quib::dns::build_a_query(id, name, q));
    return q;
}

inline void push16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A response to query: its identifier and question, the given flags and
// answer count, then the answer bytes.
inline Bytes response(const Bytes &query, uint16_t ancount, const Bytes &answers, uint16_t flags = 0x8180) {
    Bytes r(query.begin(), query.begin() + 2);
    push16(r, flags);
    push16(r, 1);
    push16(r, ancount);
    push16(r, 0);
    push16(r, 0);
    r.insert(r.end(), query.begin() + quib::dns::kHeaderSize, query.end());
    r.insert(r.end(), answers.begin(), answers.end());
    return r;
}

// A resource record whose owner is a pointer to the question name.
inline Bytes record(uint16_t type, uint16_t klass, const Bytes &rdata, int rdlength = -1) {
    Bytes b{0xc0, 0x0c};
    push16(b, type);
    push16(b, klass);
    push16(b, 0);
    push16(b, 60);
    push16(b, static_cast<uint16_t>(rdlength < 0 ? rdata.size() : static_cast<size_t>(rdlength)));
    b.insert(b.end(), rdata.begin(), rdata.end());
    return b;
}

inline Bytes a_record(const char *dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    const auto *p = reinterpret_cast<const uint8_t *>(&a.s_addr);
    return record(quib::dns::kTypeA, quib::dns::kClassIn, Bytes(p, p + 4));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace dns_test
