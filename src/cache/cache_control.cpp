#include "cache/cache_control.h"

#include <strings.h>

#include <climits>

#include "cache/header_text.h"
#include "http/field_syntax.h"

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

// A quoted-string that is all of `text`, without its quotes and escapes;
// false when it is not one.
bool unquote(std::string_view text, std::string *out) {
    out->clear();
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        if (c == '"') return false;
        if (c == '\\') {
            if (i + 2 >= text.size()) return false;
            c = text[++i];
        }
        *out += c;
    }
    return true;
}

void set_once(int *field, const directive &d) {
    int n = 0;
    if (*field < 0 && d.has_value && d.exact && parse_delta_seconds(d.value, &n)) *field = n;
}

// A qualified no-cache or private: its field names join `fields`.  false
// when the argument does not make a list of field names (the directive
// then counts unqualified).
bool add_fields(const directive &d, std::string *fields) {
    if (!d.has_value || !d.exact) return false;
    // #field-name: names between commas, blanks around them only.
    std::string names;
    for (std::string_view rest = d.value; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string_view name = trim(rest.substr(0, comma));
        if (!name.empty()) {
            if (!is_token(name)) return false;
            if (!names.empty()) names += ',';
            names += name;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // An empty list names nothing: the directive stands for the answer.
    if (names.empty()) return false;
    if (!fields->empty()) *fields += ',';
    *fields += names;
    return true;
}

}  // namespace

void for_each_directive_exact(std::string_view list, const std::function<void(const directive &)> &each) {
    while (!list.empty()) {
        const size_t name_end = list.find_first_of(",=");
        const std::string_view raw_name = list.substr(0, name_end);
        directive d;
        d.name = trim(raw_name);
        if (name_end == std::string_view::npos || list[name_end] == ',') {
            d.exact = is_token(d.name);
            if (!d.name.empty()) each(d);
            if (name_end == std::string_view::npos) return;
            list.remove_prefix(name_end + 1);
            continue;
        }
        // No blank may stand between the name, the "=" and the value.
        const bool tight_before = !raw_name.empty() && !is_blank(raw_name.back());
        const std::string_view after = list.substr(name_end + 1);
        const bool tight_after = !after.empty() && !is_blank(after.front());
        std::string_view rest = trim(after);
        bool quoted = false;
        const size_t end = value_end(rest, &quoted);
        const std::string_view value = trim(rest.substr(0, end));
        d.has_value = true;
        d.quoted = quoted;
        if (quoted) {
            // An unterminated quote is no value.
            if (!unquote(value, &d.value)) {
                d.value.clear();
                d.exact = false;
            }
        } else {
            d.value = std::string(value);
            d.exact = is_token(value);
        }
        d.exact = d.exact && tight_before && tight_after && is_token(d.name);
        if (!d.name.empty()) each(d);
        if (end == std::string_view::npos) return;
        list = rest.substr(end + 1);
    }
}

void for_each_directive(std::string_view list,
                        const std::function<void(std::string_view, std::string_view, bool)> &each) {
    for_each_directive_exact(list, [&each](const directive &d) { each(d.name, d.value, d.has_value); });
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
    for_each_directive_exact(list, [d](const directive &one) {
        const std::string_view name = one.name;
        if (equals_nocase(name, "no-store")) d->no_store = true;
        else if (equals_nocase(name, "no-cache")) {
            if (!add_fields(one, &d->no_cache_fields)) d->no_cache = true;
        } else if (equals_nocase(name, "private")) {
            if (!add_fields(one, &d->private_fields)) d->is_private = true;
        } else if (equals_nocase(name, "public")) d->is_public = true;
        else if (equals_nocase(name, "must-understand")) d->must_understand = true;
        else if (equals_nocase(name, "must-revalidate")) d->must_revalidate = true;
        else if (equals_nocase(name, "proxy-revalidate")) d->proxy_revalidate = true;
        else if (equals_nocase(name, "max-age")) set_once(&d->max_age, one);
        else if (equals_nocase(name, "s-maxage")) set_once(&d->s_maxage, one);
        else if (equals_nocase(name, "stale-while-revalidate")) set_once(&d->stale_while_revalidate, one);
        else if (equals_nocase(name, "stale-if-error")) set_once(&d->stale_if_error, one);
    });
}

}  // namespace quib
