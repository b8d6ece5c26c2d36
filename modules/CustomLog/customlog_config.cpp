/*
 * Turns one line of a CustomLog section into a ConfigLine. The keyword at the start picks the
 * kind, and what follows goes through the parser for that kind. No state is kept and no error is
 * reported: unusable input ends as kind Other, a default size or a shortened format.
 */
#include "customlog_config.h"

#include <charconv>
#include <climits>

#include "quib/text.hpp"

namespace customlog {

namespace {

// Words of the section are separated by blanks and line ends.
using quibmod::is_line_space;
using quibmod::skip_line_space;
using quibmod::starts_with_nocase;

}  // namespace

std::string parse_format_value(std::string_view value) {
    std::string format;
    if (value.empty()) return format;
    value.remove_prefix(1);  // the opening double quote
    for (size_t i = 0; i < value.size() && format.size() < kMaxFormat; ++i) {
        char c = value[i];
        if (c == '"') break;
        if (c == '\\') {
            // A backslash ending the value is dropped; otherwise `"a\"b"` gives `a"b`, since the
            // escaped quote skips the test above.
            if (++i >= value.size()) break;
            c = value[i];
        }
        format += c;
    }
    return format;
}

int parse_buffer_size(std::string_view value) {
    value = skip_line_space(value);
    long long size = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
    (void)end;
    // On overflow from_chars leaves size at 0, so the sign decides: a huge negative number takes
    // the default, a huge positive one INT_MAX.
    if (ec == std::errc::result_out_of_range) size = value.starts_with('-') ? -1 : INT_MAX;
    else if (ec != std::errc()) size = 0;
    if (size <= 0) return kDefaultBufferSize;
    if (size > INT_MAX) return INT_MAX;
    return size < kMinBufferSize ? kMinBufferSize : static_cast<int>(size);
}

ConfigLine parse_config_line(std::string_view line) {
    line = skip_line_space(line);
    ConfigLine result;
    // Only the prefix is compared, so "pathname" is a Path line with text "name".
    if (starts_with_nocase(line, "path")) {
        result.kind = ConfigLine::Path;
        std::string_view rest = skip_line_space(line.substr(4));
        while (!rest.empty() && is_line_space(rest.back())) rest.remove_suffix(1);
        result.text = rest;
    } else if (starts_with_nocase(line, "buffered")) {
        result.kind = ConfigLine::Buffered;
        result.size = parse_buffer_size(line.substr(8));
    } else if (starts_with_nocase(line, "format")) {
        const std::string_view value = skip_line_space(line.substr(6));
        if (!value.empty()) {  // a `format` line without a value is ignored
            result.kind = ConfigLine::Format;
            result.text = parse_format_value(value);
        }
    }
    return result;
}

}  // namespace customlog
