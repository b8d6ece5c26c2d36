/*
 * Extracts what a Basic password check works with: a user's stored hash, the name and password
 * from a header value, and a comparison of two strings. The functions share no state; they read
 * views of the caller's text and return copies, so a result outlives its input.
 */
#include "passwd_text.h"

#include <strings.h>

#include <cctype>
#include <memory>

#include "quib/text.hpp"
#include "quib/util.h"

namespace quib::passwd {

std::optional<std::string> find_hash(std::string_view passwords, std::string_view user) {
    // A newline or colon in the name would let the needle run across fields: user "bob:x" would
    // search for "\nbob:x:" and match inside bob's own line.
    if (user.empty() || user.find_first_of("\n:") != std::string_view::npos) return std::nullopt;
    std::string needle = "\n";
    needle += user;
    needle += ':';
    const size_t at = passwords.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = passwords.substr(at + needle.size());
    size_t end = 0;
    while (end < rest.size() && end < kMaxHash && rest[end] != ':' &&
           !std::isspace(static_cast<unsigned char>(rest[end])))
        ++end;
    return std::string(rest.substr(0, end));
}

bool is_basic(std::string_view value) {
    return quibmod::starts_with_nocase(value, "Basic");
}

std::optional<Credentials> basic_credentials(std::string_view value) {
    if (!is_basic(value)) return std::nullopt;
    value = quibmod::skip_blanks(value.substr(5));
    if (value.empty()) return std::nullopt;
    const std::string encoded(value);
    std::unique_ptr<char, void (*)(void *)> decoded(base64_decode(encoded.c_str()), xfree);
    if (!decoded || !*decoded) return std::nullopt;
    std::string_view text(decoded.get());
    Credentials c;
    const size_t colon = text.find(':');
    // Splits at the first colon, so "bob:a:b" gives user bob and password "a:b". Without a colon,
    // npos makes substr() take the whole text and has_password stays false.
    c.user = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        c.password = text.substr(colon + 1);
        c.has_password = true;
    }
    return c;
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace quib::passwd
