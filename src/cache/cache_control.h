// Directive lists of Cache-Control (RFC 9111 section 5.2): names compared
// ignoring case, values as tokens or quoted strings, lifetimes as
// delta-seconds.  A directive whose value does not parse is no lifetime.
#pragma once

#include <functional>
#include <string_view>

#include "util/text.h"

namespace quib {

// Calls `each(name, value, has_value)` for every directive of `list`, in
// order; quoted values are given without their quotes.
void for_each_directive(std::string_view list,
                        const std::function<void(std::string_view, std::string_view, bool)> &each);

// delta-seconds: one or more digits and nothing else.  Values beyond the
// int range are the largest int (RFC 9111 section 1.2.2).
bool parse_delta_seconds(std::string_view text, int *seconds);

// What a response's Cache-Control lines say to a shared cache.  -1: absent.
struct response_directives {
    bool no_store = false;
    bool no_cache = false;
    bool is_private = false;
    bool must_revalidate = false;
    bool proxy_revalidate = false;
    int max_age = -1;
    int s_maxage = -1;
    int stale_while_revalidate = -1;
    int stale_if_error = -1;
};

// Adds the directives of one Cache-Control value; the first occurrence of a
// lifetime wins.
void read_response_directives(std::string_view list, response_directives *d);

}  // namespace quib
