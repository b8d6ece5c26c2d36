/*
 * Splits a Cache-Control value into directives and gathers those of a response into one record.
 * for_each_directive cuts the list at commas, keeping quoted strings whole, and hands each name
 * and value to a callback; read_response_directives uses it to set flags and lifetimes. Lifetimes
 * pass through parse_delta_seconds, and a field still negative counts as not yet given, so one
 * record can be filled from several header lines in turn.
 */
#include "cache/cache_control.h"

#include <strings.h>

#include <climits>

#include "cache/header_text.h"

namespace quib {

namespace {

constexpr auto trim = trim_blanks;

// The value's end in `rest` (at the comma that ends the directive or the
// end), reading a quoted string as one piece.
size_t value_end(std::string_view rest, bool *quoted) {
    *quoted = !rest.empty() && rest[0] == '"';
    if (!*quoted) return rest.find(',');
    for (size_t i = 1; i < rest.size(); ++i) {
        // The character after a backslash is stepped over, so an escaped quote does not end the
        // string.
        if (rest[i] == '\\') ++i;
        else if (rest[i] == '"') {
            // The search resumes behind the closing quote, so private="a, b", max-age=60 splits
            // only at the second comma.
            const size_t comma = rest.find(',', i);
            return comma;
        }
    }
    return std::string_view::npos;
}

// A value that does not parse leaves the field negative, so a later valid occurrence can still
// fill it.
void set_once(int *field, std::string_view value, bool has_value) {
    int n = 0;
    if (*field < 0 && has_value && parse_delta_seconds(value, &n)) *field = n;
}

}  // namespace

void for_each_directive(std::string_view list,
                        const std::function<void(std::string_view, std::string_view, bool)> &each) {
    while (!list.empty()) {
        const size_t name_end = list.find_first_of(",=");
        const std::string_view name = trim(list.substr(0, name_end));
        if (name_end == std::string_view::npos || list[name_end] == ',') {
            if (!name.empty()) each(name, {}, false);
            if (name_end == std::string_view::npos) return;
            list.remove_prefix(name_end + 1);
            continue;
        }
        // Leading blanks must go first, since value_end recognises a quoted string only by a quote
        // at position 0. The end it returns is an index into this trimmed text.
        std::string_view rest = trim(list.substr(name_end + 1));
        bool quoted = false;
        const size_t end = value_end(rest, &quoted);
        std::string_view value = trim(rest.substr(0, end));
        if (quoted && value.size() >= 2 && value.back() == '"') value = value.substr(1, value.size() - 2);
        else if (quoted) value = {};  // an unterminated quote is no value
        if (!name.empty()) each(name, value, true);
        if (end == std::string_view::npos) return;
        list = rest.substr(end + 1);
    }
}

bool parse_delta_seconds(std::string_view text, int *seconds) {
    if (text.empty()) return false;
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Growth stops once n reaches INT_MAX, which keeps the long long from overflowing while
        // the remaining characters are still checked as digits. For 9999999999 the result is
        // 2147483647.
        if (n < INT_MAX) n = n * 10 + (c - '0');
    }
    *seconds = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    return true;
}

void read_response_directives(std::string_view list, response_directives *d) {
    // Flag directives ignore their value, so private="Set-Cookie" sets is_private just as a bare
    // private does.
    for_each_directive(list, [d](std::string_view name, std::string_view value, bool has_value) {
        if (equals_nocase(name, "no-store")) d->no_store = true;
        else if (equals_nocase(name, "no-cache")) d->no_cache = true;
        else if (equals_nocase(name, "private")) d->is_private = true;
        else if (equals_nocase(name, "must-revalidate")) d->must_revalidate = true;
        else if (equals_nocase(name, "proxy-revalidate")) d->proxy_revalidate = true;
        else if (equals_nocase(name, "max-age")) set_once(&d->max_age, value, has_value);
        else if (equals_nocase(name, "s-maxage")) set_once(&d->s_maxage, value, has_value);
        else if (equals_nocase(name, "stale-while-revalidate"))
            set_once(&d->stale_while_revalidate, value, has_value);
        else if (equals_nocase(name, "stale-if-error")) set_once(&d->stale_if_error, value, has_value);
    });
}

}  // namespace quib
