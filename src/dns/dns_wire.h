// Building address queries and reading their answers: the DNS datagram
// format of RFC 1035, limited to what the resolver needs (one question of
// type A or AAAA, class IN; address records out of the answer section).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quib::dns {

constexpr size_t kDatagramSize = 512;    // the classic UDP limit, both ways
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 253;         // presentation form, without the last dot
constexpr int kMaxAnswersExamined = 15;

constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagRecursionDesired = 0x0100;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;

// True when name (no trailing dot) can be sent: non-empty labels of at most
// 63 bytes and at most 253 bytes in all.
bool valid_query_name(std::string_view name);

// Writes a recursive A/IN query for name with the given identifier into out.
// Returns the datagram's length, or 0 when the name is not valid or the
// datagram would not fit.
// qtype kTypeAaaa asks for the IPv6 addresses instead.
size_t build_a_query(uint16_t id, std::string_view name, std::span<uint8_t> out, uint16_t qtype = kTypeA);

// Reads the (possibly compressed) domain name at *pos of msg into *out (dotted,
// lower-cased, no final dot) and moves *pos just past the name as it appears
// at that place.  Pointers must lead strictly backwards, which ends every
// chain; a name that leaves the message, uses a reserved label type or grows
// over 255 bytes on the wire is refused (false).
bool read_name(std::span<const uint8_t> msg, size_t *pos, std::string *out);

enum class Verdict {
    NotOurs,     // not an answer to this query: ignore it and keep waiting
    Failed,      // the server answered this query with an error code
    NoAddress,   // answered, but without any usable address record
    Addresses,   // answered with at least one address
};

struct Answer {
    Verdict verdict = Verdict::NotOurs;
    uint16_t id = 0;         // as read from the wire (0 when too short)
    uint16_t flags = 0;
    std::vector<uint32_t> addresses;   // network order, in answer order
    std::vector<std::array<uint8_t, 16>> addresses6;   // AAAA records, in answer order
};

// Judges a received datagram against the query that was sent.  Only a
// response carrying the query's identifier and exactly its question is taken
// as an answer; every read stays within the received bytes.
Answer parse_a_answer(std::span<const uint8_t> datagram, std::span<const uint8_t> query);

}  // namespace quib::dns
