// Parsing pieces of the password-file module: the hash of a user in the
// loaded file text and the user:password pair of Basic credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quib::passwd {

constexpr size_t kMaxHash = 128;

// The hash of user in passwords (the file text with a newline put in front):
// the text after the first "\n<user>:" up to a blank, ":" or the end, at most
// kMaxHash characters.  None when the user has no entry.
std::optional<std::string> find_hash(std::string_view passwords, std::string_view user);

struct Credentials {
    std::string user;
    std::string password;
    bool        has_password = false;
};

// True when a Proxy-Authorization value names the Basic scheme (letter case
// ignored); basic_credentials() then gives the decoded user and password,
// or none when the Base64 text is missing or undecodable.
bool is_basic(std::string_view value);
std::optional<Credentials> basic_credentials(std::string_view value);

// Equal strings, compared in time that depends only on their lengths.
bool same_text(std::string_view a, std::string_view b);

}  // namespace quib::passwd
