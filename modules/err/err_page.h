// The body of an error answer: a template with %-directives, or the
// built-in page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quib/request.h"

namespace errmod {

// What a page may show about one refusal.
struct PageContext {
    int code = 0;
    const char *reason = nullptr;   // the core's own text, shown as it is
    const char *detail = nullptr;   // may hold client text: shown escaped
    const request *rq = nullptr;    // may be absent
    int language = 0;               // of "%M"
    std::string_view proxy_host;    // of "%h" and "%H"
    int proxy_port = 0;
};

// HTML-escaped copy of text; none when escaping fails.
std::optional<std::string> escaped(const char *text);

// The template with every directive replaced.
std::string expand_template(std::string_view tmpl, const PageContext &ctx);

// The page used without a template: the reason in the preformatted block,
// the detail (escaped) in bold.
std::string builtin_page(const char *reason, const char *detail);

}  // namespace errmod
