// %-decoding, %-escaping of URL paths and HTML escaping.
#include <string.h>

#include <string_view>

#include "util/text_alloc.h"

using quib::alloc_text;
using quib::hex_value;
using quib::kUpperHex;

namespace {

// '%' is not kept, so text that is already escaped is escaped again: "%20" becomes "%2520". '/' is
// kept, so path separators survive.
constexpr bool kept_in_url(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '-' || c == '_' || c == '~';
}

// The entity for one of the four HTML special characters, else nothing.
constexpr std::string_view html_entity(char c)
{
    switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '&': return "&amp;";
    default: return {};
    }
}

}  // namespace

extern "C" char *dehtmlize(const char *s)
{
    if (!s) return nullptr;
    std::string_view in(s);
    // Decoding never lengthens the text, so the input size plus the terminator is enough.
    char *out = alloc_text(in.size() + 1, "dehtmlize(): 1");
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        // A '%' decodes only when two hexadecimal digits follow it.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]);
            // A bad first digit leaves lo at -1 too, so the one test below covers both digits.
            int lo = hi >= 0 ? hex_value(in[i + 2]) : -1;
            if (lo >= 0) {
                out[o++] = static_cast<char>(hi * 16 + lo);
                // The loop's own step passes the third character. "%2F" gives 2 * 16 + 15 = 47, a
                // '/'.
                i += 2;
                continue;
            }
        }
        out[o++] = in[i];
    }
    out[o] = 0;
    return out;
}

extern "C" char *url_escape(const char *s)
{
    if (!s) return nullptr;
    size_t len = strlen(s);
    // Keeps 3 * len + 1 within INT_MAX: the longest accepted text, 715827882 bytes, needs exactly
    // 2147483647.
    if (len > (static_cast<size_t>(INT_MAX) - 1) / 3) return nullptr;
    char *out = alloc_text(3 * len + 1, "url_escape(): 1");
    if (!out) return nullptr;
    char *o = out;
    // Read as unsigned so that a byte such as 0xE9 gives the table indexes 14 and 9, not a
    // negative one.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        if (kept_in_url(*p)) {
            *o++ = static_cast<char>(*p);
        } else {
            *o++ = '%';
            *o++ = kUpperHex[*p >> 4];
            *o++ = kUpperHex[*p & 0xF];
        }
    }
    *o = 0;
    return out;
}

extern "C" char *html_escaping(const char *s)
{
    if (!s) return nullptr;
    std::string_view in(s);
    size_t extra = 0;
    // An entity replaces its character, so it adds its size less one: "a<b" needs 3 + 3 + 1 = 7
    // bytes with the terminator.
    for (char c : in) extra += html_entity(c).empty() ? 0 : html_entity(c).size() - 1;
    char *out = alloc_text(in.size() + extra + 1, "html_escaping(): 1");
    if (!out) return nullptr;
    char *o = out;
    for (char c : in) {
        std::string_view entity = html_entity(c);
        if (entity.empty()) {
            *o++ = c;
        } else {
            memcpy(o, entity.data(), entity.size());
            o += entity.size();
        }
    }
    *o = 0;
    return out;
}
