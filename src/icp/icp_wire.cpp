// ICP version 2 datagrams: header and payload encoding, bounded parsing.
#include "icp/icp_wire.h"

#include <cstring>

namespace quib::icp {

namespace {

// Network byte order, high byte first: bytes 0x01 0x2C give 300. The uint8_t casts keep a byte
// above 0x7F from being sign-extended where char is signed. Nothing is bounds-checked here, so
// callers must first make sure that at + 1 lies inside s.
uint16_t get16(std::string_view s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

uint32_t get32(std::string_view s, size_t at) {
    return (static_cast<uint32_t>(get16(s, at)) << 16) | get16(s, at + 2);
}

void put16(std::string &s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

void put32(std::string &s, size_t at, uint32_t v) {
    put16(s, at, static_cast<uint16_t>(v >> 16));
    put16(s, at + 2, static_cast<uint16_t>(v & 0xFFFF));
}

}  // namespace

const char *opcode_name(uint8_t op) {
    switch (op) {
    case ICP_OP_QUERY: return "ICP_OP_QUERY";
    case ICP_OP_HIT: return "ICP_OP_HIT";
    case ICP_OP_MISS: return "ICP_OP_MISS";
    case ICP_OP_ERR: return "ICP_OP_ERR";
    case ICP_OP_SECHO: return "ICP_OP_SECHO";
    case ICP_OP_DECHO: return "ICP_OP_DECHO";
    case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
    case ICP_OP_DENIED: return "ICP_OP_DENIED";
    case ICP_OP_HIT_OBJ: return "ICP_OP_HIT_OBJ";
    default: return nullptr;
    }
}

parse_status parse_header(std::string_view msg, header &h) {
    // Clears what an earlier datagram left in h, so a too_short result leaves zeros behind.
    h = header{};
    if (msg.size() < kHeaderSize) return parse_status::too_short;
    h.opcode = static_cast<uint8_t>(msg[0]);
    h.version = static_cast<uint8_t>(msg[1]);
    h.length = get16(msg, 2);
    h.reqnum = get32(msg, 4);
    // The opcode is tested before the length: a datagram wrong in both respects reports
    // unknown_op.
    if (!opcode_name(h.opcode)) return parse_status::unknown_op;
    if (h.length != msg.size()) return parse_status::wrong_length;
    return parse_status::ok;
}

bool payload_url(std::string_view msg, uint8_t opcode, std::string_view &url) {
    const size_t start = kHeaderSize + (opcode == ICP_OP_QUERY ? kRequesterSize : 0);
    // At least one URL byte or the terminator must follow.
    if (msg.size() <= start) return false;
    std::string_view rest = msg.substr(start);
    const size_t nul = rest.find('\0');
    // The search ends with the datagram, so an unterminated URL is refused. On success url is a
    // view into msg and must not outlive its storage.
    if (nul == std::string_view::npos) return false;
    url = rest.substr(0, nul);
    return true;
}

std::string build_message(uint8_t opcode, uint32_t reqnum, std::string_view url) {
    const bool has_url = opcode != ICP_OP_ERR;
    const size_t extra = opcode == ICP_OP_QUERY ? kRequesterSize : 0;
    // For a 10-byte URL a QUERY takes 20 + 4 + 10 + 1 = 35 bytes and a HIT 31; an ERR is always
    // 20.
    const size_t len = kHeaderSize + (has_url ? extra + url.size() + 1 : 0);
    // This limit also keeps len within the 16-bit length field, so the cast below loses nothing.
    if (len > kMaxMessage) return {};
    // The zero fill already supplies the unset header fields, the requester address and the URL's
    // final NUL.
    std::string m(len, '\0');
    m[0] = static_cast<char>(opcode);
    m[1] = static_cast<char>(kIcpVersion);
    put16(m, 2, static_cast<uint16_t>(len));
    put32(m, 4, reqnum);
    if (has_url && !url.empty()) std::memcpy(&m[kHeaderSize + extra], url.data(), url.size());
    return m;
}

}  // namespace quib::icp
