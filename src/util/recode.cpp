// Timed write of a text recoded into a national charset, escapes included.
#include "quib/util.h"
#include "util/raii.h"
#include "util/text_alloc.h"

namespace {

// Copy of `in` (exactly `len` bytes) with bytes from 0x80 replaced through
// the 128-entry table, also when they appear %-escaped; escapes come out
// with upper-case digits.
void recode_into(const unsigned char *in, int len, const unsigned char *table, char *out)
{
    auto map = [table](unsigned v) { return v >= 0x80 ? table[v - 0x80] : v; };
    int i = 0, o = 0;
    while (i < len) {
        int hi = -1, lo = -1;
        if (in[i] == '%' && i + 2 < len) {
            hi = quib::hex_value(static_cast<char>(in[i + 1]));
            lo = hi >= 0 ? quib::hex_value(static_cast<char>(in[i + 2])) : -1;
        }
        if (lo >= 0) {
            unsigned v = map(static_cast<unsigned>(hi * 16 + lo));
            out[o++] = '%';
            out[o++] = quib::kUpperHex[(v >> 4) & 0xF];
            out[o++] = quib::kUpperHex[v & 0xF];
            i += 3;
        } else {
            out[o++] = static_cast<char>(map(in[i]));
            i += 1;
        }
    }
}

}  // namespace

extern "C" int writet_recoded(int so, const char *buf, int len, int timeout,
                              const unsigned char *table)
{
    if (so < 0) return -1;
    if (len <= 0) return 0;
    if (!table) return writet(so, buf, len, timeout);
    if (!buf || len == INT_MAX) return -1;
    quib::XPtr<char> copy(quib::alloc_text(static_cast<size_t>(len) + 1, "writet_recoded(): 1"));
    if (!copy) return -1;
    recode_into(reinterpret_cast<const unsigned char *>(buf), len, table, copy.get());
    return writet(so, copy.get(), len, timeout);
}
