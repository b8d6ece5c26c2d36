/*
 * Splits rule lines into words, fills in page templates and redirect targets, and builds and
 * searches the table of built-in documents. Nothing here keeps state between calls. Searching
 * relies on the table's closing row of empty name, which nospam_docs adds; without it the loop
 * would run past the end.
 */
#include "redir_text.h"

#include "quib/text.hpp"

namespace quib::redirect {

namespace {
using quibmod::is_c_space;

// Returns the next word and moves rest past it. At the end of the text both become empty, so
// further calls keep returning an empty word; the view points into the caller's buffer.
std::string_view next_word(std::string_view &rest) {
    size_t b = 0;
    while (b < rest.size() && is_c_space(rest[b])) ++b;
    size_t e = b;
    while (e < rest.size() && !is_c_space(rest[e])) ++e;
    std::string_view w = rest.substr(b, e - b);
    rest.remove_prefix(e);
    return w;
}
}  // namespace

// Words after the second are ignored. A '#' starts a comment only in the first column: " # x" is a
// rule with pattern "#" and target "x".
RuleLine split_rule_line(std::string_view line) {
    RuleLine r;
    if (!line.empty() && line[0] == '#') {
        r.kind = RuleLine::Comment;
        return r;
    }
    if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    std::string_view rest = line;
    std::string_view a = next_word(rest);
    std::string_view b = next_word(rest);
    r.first = a;
    r.second = b;
    r.kind = a.empty() ? RuleLine::Empty : b.empty() ? RuleLine::TemplateRule : RuleLine::TargetRule;
    return r;
}

std::string expand_page_template(std::string_view tmpl, std::string_view rule,
                                 std::string_view url) {
    std::string out;
    out.reserve(tmpl.size() + url.size());
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != '%') {
            out += tmpl[i];
            continue;
        }
        // A lone '%' at the very end is kept as it is.
        if (i + 1 >= tmpl.size()) {
            out += '%';
            break;
        }
        switch (tmpl[++i]) {
            case 'R': case 'r': out += rule; break;
            case 'U': case 'u': out += url; break;
            default: out += '%'; break;   // "%%" and unknown sequences alike
        }
    }
    return out;
}

// With group 1 holding "img", the target "a$1\$b" becomes "aimg$b". "$0" gives nothing, "$x" gives
// "x", and a single '$' or backslash at the end is dropped.
std::string expand_target(std::string_view target, std::string_view subject,
                          const Submatch (&m)[kSubmatches]) {
    std::string out;
    for (size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (c == '\\') {
            if (i + 1 < target.size()) out += target[++i];
            continue;
        }
        if (c != '$') {
            out += c;
            continue;
        }
        if (i + 1 >= target.size()) break;
        const char d = target[++i];
        if (d < '0' || d > '9') {
            out += d;
            continue;
        }
        const int n = d - '0';
        if (n == 0) continue;
        bool present = true;
        // Group n counts only if groups 1 to n are all set: when group 1 is unused, "$2" gives
        // nothing.
        for (int k = 1; k <= n; ++k)
            if (m[k].so < 0 || m[k].eo < m[k].so) present = false;
        if (!present || m[n].eo == m[n].so) continue;
        // Keeps the offsets inside subject, since substr throws when its start lies past the end.
        if (static_cast<size_t>(m[n].eo) > subject.size()) continue;
        out += subject.substr(m[n].so, m[n].eo - m[n].so);
    }
    return out;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// A null table is accepted and gives null, as does a name that is not found.
const internal_doc *find_internal(std::string_view name, const internal_doc *table) {
    for (; table && table->name[0]; ++table) {
        std::string_view row(table->name);
        if (quibmod::equals_nocase(row, name)) return table;
    }
    return nullptr;
}

namespace {

constexpr int kDocExpire = 3600;  // the built-in documents stay fresh an hour
const unsigned char kClose[] =
    "<html></html><SCRIPT LANGUAGE=\"JavaScript\"><!--window.close()//--></SCRIPT>";
const unsigned char kEmpty[] = "<br>";
const unsigned char kJs[] = "<script></script>";

}  // namespace

// The table keeps the image pointers without copying, so both images must outlive it. For the
// texts, sizeof minus 1 leaves out the closing NUL: "<br>" has size 4.
InternalDocs nospam_docs(const unsigned char *pixel, int pixel_size, const unsigned char *banner,
                         int banner_size) {
    return {{
        {"nospam1x1", "image/gif", pixel_size, kDocExpire, pixel},
        {"nospam468x60", "image/gif", banner_size, kDocExpire, banner},
        {"nospam_close", "text/html", sizeof kClose - 1, kDocExpire, kClose},
        {"nospam_empty", "text/html", sizeof kEmpty - 1, kDocExpire, kEmpty},
        {"nospam_js", "application/x-javascript", sizeof kJs - 1, kDocExpire, kJs},
        {"", nullptr, 0, 0, nullptr},
    }};
}

}  // namespace quib::redirect
