// DNS datagrams: the query the resolver sends and the parsing of answers.
#include "dns/dns_wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quib::dns {
namespace {

uint16_t get16(std::span<const uint8_t> m, size_t at) {
    return static_cast<uint16_t>((m[at] << 8) | m[at + 1]);
}

void put16(std::span<uint8_t> m, size_t at, uint16_t v) {
    m[at] = static_cast<uint8_t>(v >> 8);
    m[at + 1] = static_cast<uint8_t>(v & 0xff);
}

constexpr size_t kMaxWireName = 255;

// Length of the question section (name, type, class) at kHeaderSize of a
// query built by build_a_query.
size_t question_length(std::span<const uint8_t> query) {
    size_t pos = kHeaderSize;
    while (pos < query.size() && query[pos] != 0) pos += 1 + query[pos];
    return pos + 1 + 4 - kHeaderSize;
}

bool same_question(std::span<const uint8_t> answer, std::span<const uint8_t> query, size_t qlen) {
    if (answer.size() < kHeaderSize + qlen || query.size() < kHeaderSize + qlen) return false;
    for (size_t i = kHeaderSize; i < kHeaderSize + qlen; ++i) {
        // Servers may echo the name in another letter case; length bytes and
        // the type and class are compared as they are.
        if (std::tolower(answer[i]) != std::tolower(query[i])) return false;
    }
    return true;
}

}  // namespace

bool valid_query_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        size_t len = (dot == std::string_view::npos ? name.size() : dot) - start;
        if (len == 0 || len > kMaxLabel) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

size_t build_a_query(uint16_t id, std::string_view name, std::span<uint8_t> out, uint16_t qtype) {
    if (!valid_query_name(name)) return 0;
    // header + one length byte per label (one more than the dots) + the
    // name's bytes without dots + the root byte + type and class
    size_t need = kHeaderSize + name.size() + 2 + 4;
    if (out.size() < need) return 0;
    std::memset(out.data(), 0, kHeaderSize);
    put16(out, 0, id);
    put16(out, 2, kFlagRecursionDesired);
    put16(out, 4, 1);                       // one question, no other records
    size_t pos = kHeaderSize;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        out[pos++] = static_cast<uint8_t>(dot - start);
        std::memcpy(&out[pos], name.data() + start, dot - start);
        pos += dot - start;
        start = dot + 1;
    }
    out[pos++] = 0;
    put16(out, pos, qtype);
    put16(out, pos + 2, kClassIn);
    return pos + 4;
}

bool read_name(std::span<const uint8_t> msg, size_t *pos, std::string *out) {
    out->clear();
    size_t at = *pos;
    size_t after = 0;          // where the name ends at its own place
    bool jumped = false;
    size_t wire_len = 0;
    while (true) {
        if (at >= msg.size()) return false;
        uint8_t len = msg[at];
        if ((len & 0xc0) == 0xc0) {
            if (at + 1 >= msg.size()) return false;
            size_t target = static_cast<size_t>(((len & 0x3f) << 8) | msg[at + 1]);
            if (target >= at) return false;          // forwards or onto itself: a loop
            if (!jumped) after = at + 2;
            jumped = true;
            at = target;
            continue;
        }
        if (len & 0xc0) return false;                // the reserved label types
        wire_len += 1 + len;
        if (wire_len > kMaxWireName) return false;
        if (len == 0) break;
        if (at + 1 + len > msg.size()) return false;
        if (!out->empty()) out->push_back('.');
        for (size_t i = 0; i < len; ++i)
            out->push_back(static_cast<char>(std::tolower(msg[at + 1 + i])));
        at += 1 + len;
    }
    *pos = jumped ? after : at + 1;
    return true;
}

Answer parse_a_answer(std::span<const uint8_t> datagram, std::span<const uint8_t> query) {
    Answer a;
    if (datagram.size() < kHeaderSize || query.size() < kHeaderSize) return a;
    a.id = get16(datagram, 0);
    a.flags = get16(datagram, 2);
    if (!(a.flags & kFlagResponse) || a.id != get16(query, 0)) return a;
    size_t qlen = question_length(query);
    if (get16(datagram, 4) != 1 || !same_question(datagram, query, qlen)) return a;

    if (a.flags & 0x000f) {
        a.verdict = Verdict::Failed;
        return a;
    }
    a.verdict = Verdict::NoAddress;
    int records = std::min<int>(get16(datagram, 6), kMaxAnswersExamined);
    size_t pos = kHeaderSize + qlen;
    std::string owner;
    for (int r = 0; r < records; ++r) {
        if (!read_name(datagram, &pos, &owner)) break;
        if (pos + 10 > datagram.size()) break;
        uint16_t type = get16(datagram, pos);
        uint16_t klass = get16(datagram, pos + 2);
        uint16_t rdlength = get16(datagram, pos + 8);
        pos += 10;
        if (pos + rdlength > datagram.size()) break;
        if (type == kTypeA && klass == kClassIn) {
            if (rdlength != 4) break;                // an address is exactly 4 bytes
            uint32_t addr;
            std::memcpy(&addr, &datagram[pos], 4);   // stays in network order
            if (addr != 0) a.addresses.push_back(addr);
        } else if (type == kTypeAaaa && klass == kClassIn) {
            if (rdlength != 16) break;
            std::array<uint8_t, 16> addr;
            std::memcpy(addr.data(), &datagram[pos], 16);
            a.addresses6.push_back(addr);
        }
        pos += rdlength;
    }
    if (!a.addresses.empty() || !a.addresses6.empty()) a.verdict = Verdict::Addresses;
    return a;
}

}  // namespace quib::dns
