// Whether a stored variant answers a request: every request header its
// Vary lists must match the value recorded when it was fetched, an absent
// header matching only an absent one, and "Vary: *" matching nothing
// (RFC 9111 section 4.1).  Headers-match plug-ins refine this per header.
#include <strings.h>

#include <string>
#include <string_view>

#include "cache/header_text.h"
#include "http/field_syntax.h"
#include "modules/hooks.h"
#include "modules/registry.h"
#include "quib/cache.h"
#include "quib/module.h"

namespace {

// Blanks around the commas of a list do not change what it says.
std::string normalised(std::string_view value) {
    std::string out;
    for (std::string_view rest = value; !rest.empty();) {
        const size_t comma = rest.find(',');
        if (!out.empty()) out += ',';
        out += quib::trim_blanks(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

bool value_fits(mem_obj *obj, request *rq, std::string_view name) {
    const std::string mark = std::string(INTERNAL_RQ_PREFIX) + std::string(name);
    const char *stored = quib::header_value(obj->headers, mark);
    const char *current = quib::header_value(rq->av_pairs, name);
    if (!stored || !current) return !stored && !current;
    return normalised(stored) == normalised(current);
}

}  // namespace

extern "C" int vary_fits(mem_obj *obj, request *rq, int (*has_rule)(const char *name, void *ctx),
                         void *ctx) {
    if (!obj || !rq) return 0;
    for (av *a = obj->headers ? obj->headers->next : nullptr; a; a = a->next) {
        if (!a->attr || strcasecmp(a->attr, "Vary:") != 0 || !a->val) continue;
        const bool fits = quib::for_each_vary_member(a->val, [&](std::string_view listed) {
            const std::string name(listed);
            // "*", or a member that is no field name: nothing matches.
            if (name == "*" || !quib::is_token(name)) return false;
            if (has_rule && has_rule(name.c_str(), ctx)) return true;
            return value_fits(obj, rq, name);
        });
        if (!fits) return 0;
    }
    return 1;
}

namespace quib::engine {

bool variant_fits(mem_obj *obj, request *rq) {
    // A headers-match plug-in decides, calling vary_fits for the headers
    // it has no rule of its own for.
    int flags = 0;
    if (call_match_headers_chain(obj, rq, &flags) != 0) return false;
    return modules::module_list(MODULE_HEADERS) || vary_fits(obj, rq, nullptr, nullptr) != 0;
}

}  // namespace quib::engine
