#include "tls/client_hello.h"

#include <cstdint>

namespace quib::tls {
namespace {

constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kClientHello = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecord = 16384 + 2048;
constexpr uint16_t kServerName = 0;

// A bounded reader over the handshake body; every read checks the bounds.
class Cursor {
public:
    Cursor(const unsigned char *p, size_t n) : p_(p), n_(n) {}
    bool take(size_t k, const unsigned char *&out) {
        if (k > n_ - at_) return false;
        out = p_ + at_;
        at_ += k;
        return true;
    }
    bool skip(size_t k) {
        const unsigned char *ignored;
        return take(k, ignored);
    }
    bool u8(size_t &v) {
        const unsigned char *b;
        if (!take(1, b)) return false;
        v = b[0];
        return true;
    }
    bool u16(size_t &v) {
        const unsigned char *b;
        if (!take(2, b)) return false;
        v = static_cast<size_t>(b[0]) << 8 | b[1];
        return true;
    }
    // A vector with a length prefix of `width` bytes, as its own cursor.
    bool sub(size_t width, Cursor &out) {
        size_t len = 0;
        if (!(width == 1 ? u8(len) : u16(len))) return false;
        const unsigned char *b;
        if (!take(len, b)) return false;
        out = Cursor(b, len);
        return true;
    }
    bool done() const { return at_ == n_; }
    size_t left() const { return n_ - at_; }

private:
    const unsigned char *p_;
    size_t n_;
    size_t at_ = 0;
};

bool dns_name(const unsigned char *p, size_t n, std::string &name) {
    if (n == 0 || n > 253) return false;
    std::string out;
    out.reserve(n);
    size_t label = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (++label > 63) {
            return false;
        }
        out.push_back(static_cast<char>(c));
    }
    if (out.back() == '.') out.pop_back();
    if (out.empty()) return false;
    name = out;
    return true;
}

// The server name of the extensions block (name untouched when absent).
void server_name(Cursor ext, std::string &name) {
    while (!ext.done()) {
        size_t type = 0;
        Cursor body(nullptr, 0);
        if (!ext.u16(type) || !ext.sub(2, body)) return;
        if (type != kServerName) continue;
        Cursor list(nullptr, 0);
        if (!body.sub(2, list)) return;
        while (!list.done()) {
            size_t kind = 0;
            Cursor host(nullptr, 0);
            if (!list.u8(kind) || !list.sub(2, host)) return;
            if (kind != 0) continue;
            const size_t len = host.left();
            const unsigned char *p;
            if (host.take(len, p)) dns_name(p, len, name);
            return;
        }
        return;
    }
}

}  // namespace

Hello read_client_hello(const unsigned char *data, size_t len, std::string &name) {
    name.clear();
    // The handshake message may span records: gather their payloads.
    std::string hs;
    size_t at = 0;
    while (true) {
        if (len - at < kRecordHeader) {
            if (len > at && data[at] != kHandshakeRecord) return Hello::NotTls;
            if (len - at >= 2 && data[at + 1] != 3) return Hello::NotTls;
            return len >= kMaxHelloBytes ? Hello::NotTls : Hello::Incomplete;
        }
        const unsigned char *r = data + at;
        if (r[0] != kHandshakeRecord || r[1] != 3) return Hello::NotTls;
        const size_t rlen = static_cast<size_t>(r[3]) << 8 | r[4];
        if (rlen == 0 || rlen > kMaxRecord) return Hello::NotTls;
        if (len - at - kRecordHeader < rlen) {
            return at + kRecordHeader + rlen > kMaxHelloBytes ? Hello::NotTls : Hello::Incomplete;
        }
        hs.append(reinterpret_cast<const char *>(r + kRecordHeader), rlen);
        at += kRecordHeader + rlen;
        if (hs.size() < 4) continue;
        const auto *h = reinterpret_cast<const unsigned char *>(hs.data());
        if (h[0] != kClientHello) return Hello::NotTls;
        const size_t body_len = static_cast<size_t>(h[1]) << 16 | static_cast<size_t>(h[2]) << 8 | h[3];
        if (body_len + 4 > kMaxHelloBytes) return Hello::NotTls;
        if (hs.size() - 4 < body_len) continue;  // the rest is in the next record
        Cursor body(h + 4, body_len);
        Cursor session(nullptr, 0), ciphers(nullptr, 0), compression(nullptr, 0), ext(nullptr, 0);
        size_t version = 0;
        if (!body.u16(version) || (version >> 8) != 3 || !body.skip(32) || !body.sub(1, session) ||
            !body.sub(2, ciphers) || !body.sub(1, compression))
            return Hello::NotTls;
        if (body.done()) return Hello::Complete;  // no extensions: no name
        if (!body.sub(2, ext) || !body.done()) return Hello::NotTls;
        server_name(ext, name);
        return Hello::Complete;
    }
}

}  // namespace quib::tls
