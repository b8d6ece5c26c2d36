/*
 * Decides which header fields must stay behind on one connection. The constructor walks the header
 * list once and collects the names its Connection fields mention; contains() then checks a name
 * against the fixed set and those collected names. Case and one trailing colon are ignored, so
 * "TE:" matches "te".
 */
#include "cache/hop_by_hop.h"

#include <string_view>

#include "cache/cache_control.h"
#include "cache/header_text.h"

namespace quib::engine {

namespace {

constexpr std::string_view kFixed[] = {"Connection", "Keep-Alive", "Proxy-Connection", "TE",
                                       "Trailer", "Upgrade", "Proxy-Authenticate",
                                       "Proxy-Authorization"};
// The body's framing is never dropped, whatever a Connection header lists.
constexpr std::string_view kFraming[] = {"Content-Length", "Transfer-Encoding"};

std::string_view name_of(const char *attr) {
    std::string_view name = attr ? attr : "";
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    return name;
}

}  // namespace

hop_by_hop::hop_by_hop(const av *headers) {
    for (const av *a = headers; a; a = a->next) {
        if (!equals_nocase(name_of(a->attr), "Connection") || !a->val) continue;
        std::string_view rest = a->val;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            // Without a comma the count is npos and the token is all that remains: "close, X-Foo"
            // gives "close", then "X-Foo".
            const std::string_view token = trim_blanks(rest.substr(0, comma));
            bool framing = false;
            for (std::string_view f : kFraming) framing = framing || equals_nocase(token, f);
            // Skips empty items, as in "a,,b": a stored empty name would match a null attribute in
            // contains(). The names are copied, so they don't depend on the header list
            // afterwards.
            if (!token.empty() && !framing) listed_.emplace_back(token);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

bool hop_by_hop::contains(const char *attr) const {
    const std::string_view name = name_of(attr);
    for (std::string_view f : kFixed)
        if (equals_nocase(name, f)) return true;
    for (const std::string &l : listed_)
        if (equals_nocase(name, l)) return true;
    return false;
}

}  // namespace quib::engine
