// Directive lists of Cache-Control (RFC 9111 section 5.2): names compared
// ignoring case, values as tokens or quoted strings, lifetimes as
// delta-seconds.  A directive whose value does not parse is no lifetime.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/text.h"

namespace quib {

// Calls `each(name, value, has_value)` for every directive of `list`, in
// order; quoted values are given without their quotes.
void for_each_directive(std::string_view list,
                        const std::function<void(std::string_view, std::string_view, bool)> &each);

// One directive as the list holds it.  `exact`: it follows the grammar
// (cache-directive = token [ "=" ( token / quoted-string ) ], no blank
// around the "=", nothing but blanks after the value); `quoted`: the value
// was a quoted-string, given here with its quotes and escapes removed.
struct directive {
    std::string_view name;
    std::string value;
    bool has_value = false;
    bool quoted = false;
    bool exact = true;
};
void for_each_directive_exact(std::string_view list, const std::function<void(const directive &)> &each);

// delta-seconds: one or more digits and nothing else.  Values beyond the
// int range are the largest int (RFC 9111 section 1.2.2).
bool parse_delta_seconds(std::string_view text, int *seconds);

// What a response's Cache-Control lines say to a shared cache.  -1: absent.
// The qualified forms no-cache="f, g" and private="f" name fields instead
// of the whole answer: their lists are kept, comma-separated, and the
// unqualified flags stay off.  An argument not written exactly is no
// lifetime, and makes no-cache and private unqualified.
struct response_directives {
    bool no_store = false;
    bool no_cache = false;
    bool is_private = false;
    bool is_public = false;
    bool must_understand = false;
    std::string no_cache_fields;
    std::string private_fields;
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
