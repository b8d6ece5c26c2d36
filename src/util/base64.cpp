// Base64 of the proxy and FTP credentials.
#include <string.h>

#include <array>

#include "util/text_alloc.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for bytes outside the alphabet, the position for alphabet bytes, and 0
// for the padding "=".  Built by the compiler, so it is complete before any
// thread can read it.
constexpr std::array<int, 256> make_decode_table()
{
    std::array<int, 256> t{};
    for (int &v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    t['='] = 0;
    return t;
}

constexpr std::array<int, 256> kDecode = make_decode_table();

}  // namespace

// The table is a compile-time constant; kept as the start-up call the rest of
// the server makes.
extern "C" void base64_init(void) {}

extern "C" char *base64_decode(const char *s)
{
    if (!s) return nullptr;
    size_t len = strlen(s);
    char *out = quib::alloc_text(len + 1, "base64_decode(): 1");
    if (!out) return nullptr;
    char *o = out;
    unsigned acc = 0;
    int accepted = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        int v = kDecode[*p];
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<unsigned>(v);
        if (++accepted == 4) {
            *o++ = static_cast<char>((acc >> 16) & 0xFF);
            *o++ = static_cast<char>((acc >> 8) & 0xFF);
            *o++ = static_cast<char>(acc & 0xFF);
            acc = 0;
            accepted = 0;
        }
    }
    *o = 0;                     // an incomplete last group is dropped
    return out;
}

extern "C" char *base64_encode(const char *s)
{
    if (!s) return nullptr;
    size_t n = strlen(s);
    if (n > (static_cast<size_t>(INT_MAX) - 5) / 4 * 3) return nullptr;
    char *out = quib::alloc_text(4 * n / 3 + 5, "base64_encode(): 1");
    if (!out) return nullptr;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(s);
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (n - i == 1) {
        unsigned v = in[i] << 16;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = 0;
    return out;
}
