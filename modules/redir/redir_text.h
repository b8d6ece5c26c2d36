// Text handling shared by the two URL redirectors: rule lines, the 403
// template, target expansion and the table of built-in documents.  Pure
// functions over std::string so the unit tests call them directly.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quib::redirect {

// One line of a rule file, split into its first two blank-separated words.
struct RuleLine {
    enum Kind { Comment, Empty, TemplateRule, TargetRule } kind = Empty;
    std::string first;   // expression or substring
    std::string second;  // target
};
RuleLine split_rule_line(std::string_view line);

// The 403 template with "%R"/"%r" = rule, "%U"/"%u" = url, "%%" = "%"; any
// other "%x" gives "%" and drops x.
std::string expand_page_template(std::string_view tmpl, std::string_view rule,
                                 std::string_view url);

// Positions of the whole match (0) and nine subexpressions; -1 = unused.
struct Submatch {
    long so = -1;
    long eo = -1;
};
constexpr int kSubmatches = 10;

// Expands "$1".."$9" from subject and the backslash escapes of a redirect or
// rewrite target.
std::string expand_target(std::string_view target, std::string_view subject,
                          const Submatch (&m)[kSubmatches]);

// True when text holds CR or LF, which must never reach a header or URL.
bool has_line_break(std::string_view text);

// A built-in document.
struct internal_doc {
    char                 name[24];
    const char          *content_type;
    int                  size;
    int                  expire;   // seconds; -1 = already expired
    const unsigned char *body;
};

// The built-in documents of both redirectors ("nospam1x1", "nospam468x60",
// "nospam_close", "nospam_empty", "nospam_js"), the two images being the
// plug-in's own; the table ends with a row of empty name.
using InternalDocs = std::array<internal_doc, 6>;
InternalDocs nospam_docs(const unsigned char *pixel, int pixel_size, const unsigned char *banner,
                         int banner_size);

// First row (until one with an empty name) named name, letter case ignored.
const internal_doc *find_internal(std::string_view name, const internal_doc *table);

}  // namespace quib::redirect
