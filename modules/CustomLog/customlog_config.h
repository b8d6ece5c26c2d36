// The lines of a CustomLog module section.
#pragma once

#include <string>
#include <string_view>

namespace customlog {

// Longest line format kept from a `format` line.
constexpr size_t kMaxFormat = 127;
// Memory buffer of a `buffered` file unless a positive size is given.
constexpr int kDefaultBufferSize = 64000;
// Smallest buffer that holds one full line with its newline.
constexpr int kMinBufferSize = 256;

struct ConfigLine {
    enum Kind { Other, Path, Buffered, Format };
    Kind kind = Other;
    std::string text;   // Path: the path; Format: the format
    int size = 0;       // Buffered: the buffer size to use
};

// Classifies one body line of the section (keywords ignore case and are
// recognised by the beginning of the line).
ConfigLine parse_config_line(std::string_view line);

// The format of a `format` line's value: the first character (the opening
// quote) is passed over, the text runs to the next unescaped double quote or
// the end, a backslash makes the next character ordinary, at most
// kMaxFormat characters.
std::string parse_format_value(std::string_view value);

// The buffer size of a `buffered` line's value: the number when positive,
// else the default; never below kMinBufferSize.
int parse_buffer_size(std::string_view value);

}  // namespace customlog
