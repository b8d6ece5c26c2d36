// ICP version 2 datagrams: the fixed 20-byte header, the payloads of
// queries and answers, and bounded parsing of what arrives from the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quib::icp {

inline constexpr uint8_t ICP_OP_QUERY = 1;
inline constexpr uint8_t ICP_OP_HIT = 2;
inline constexpr uint8_t ICP_OP_MISS = 3;
inline constexpr uint8_t ICP_OP_ERR = 4;
inline constexpr uint8_t ICP_OP_SECHO = 10;
inline constexpr uint8_t ICP_OP_DECHO = 11;
inline constexpr uint8_t ICP_OP_MISS_NOFETCH = 21;
inline constexpr uint8_t ICP_OP_DENIED = 22;
inline constexpr uint8_t ICP_OP_HIT_OBJ = 23;

inline constexpr uint8_t kIcpVersion = 2;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kRequesterSize = 4;       // requester address before a query's URL
inline constexpr size_t kMaxMessage = 16384;      // largest datagram read or built
inline constexpr size_t kAllocUnit = 64;          // answers are allocated in these units

// "ICP_OP_QUERY" etc. for the known opcodes, nullptr for any other.
const char *opcode_name(uint8_t op);

// The header fields of a received datagram.
struct header {
    uint8_t  opcode = 0;
    uint8_t  version = 0;
    uint16_t length = 0;     // the length field, as sent
    uint32_t reqnum = 0;
};

// Outcome of reading a datagram.
enum class parse_status {
    ok,           // header read, length field equals the datagram length
    too_short,    // fewer than 20 bytes: not even a header
    wrong_length, // length field differs from the datagram length
    unknown_op,   // opcode outside the table: dropped silently
};

// Reads the header of `msg` (the whole datagram).  The header is filled
// whenever at least 20 bytes arrived, also for wrong_length and unknown_op.
parse_status parse_header(std::string_view msg, header &h);

// The URL of a QUERY (after the requester address) or of a HIT/MISS/DENIED
// (right after the header): the text up to the first NUL inside the
// datagram.  false when the payload is too short or holds no NUL.
bool payload_url(std::string_view msg, uint8_t opcode, std::string_view &url);

// A whole message: header with version 2, length and request number, all
// other header fields 0.  A QUERY carries a zero requester address before
// the URL; HIT, MISS and DENIED the URL; ERR nothing.  The URL is followed
// by a NUL byte.  Empty when the message would exceed kMaxMessage.
std::string build_message(uint8_t opcode, uint32_t reqnum, std::string_view url);

}  // namespace quib::icp
