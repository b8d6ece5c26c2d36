/*
 * Gathers the field names that Cache-Control lines attach to private= or no-cache=, tests a header
 * name against such a list, and moves matching headers out of an object's list into a text. The
 * removal builds on the other two: the names are joined once, then each header is checked against
 * them.
 */
#include "cache/qualified_fields.h"

#include "cache/cache_control.h"
#include "cache/header_text.h"
#include "cache/obj_flags.h"

namespace quib::engine {

std::string qualified_fields(mem_obj *obj, qualified kind) {
    std::string names;
    for (av *a = obj && obj->headers ? obj->headers->next : nullptr; a; a = a->next) {
        if (!header_is(a, "Cache-Control:") || !a->val) continue;
        const std::string_view value = a->val;
        // Most answers name no field: skip the directive walk for them.
        if (value.find('=') == std::string_view::npos) continue;
        response_directives d;
        read_response_directives(value, &d);
        const std::string &listed = kind == qualified::private_fields ? d.private_fields : d.no_cache_fields;
        if (listed.empty()) continue;
        if (!names.empty()) names += ',';
        names += listed;
    }
    return names;
}

bool names_field(std::string_view names, const char *attr) {
    std::string_view name = attr ? attr : "";
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    if (name.empty() || names.empty()) return false;
    // The callback returns false on a match, so the negation makes a match true: attr "X-A:" loses
    // its colon and matches "x-a".
    return !for_each_list_name(names, [name](std::string_view listed) { return !equals_nocase(listed, name); });
}

void withhold_private_fields(mem_obj *obj, std::string *withheld) {
    const std::string names = qualified_fields(obj, qualified::private_fields);
    // A null obj yields no names, so testing names first keeps obj from being dereferenced.
    if (names.empty() || !obj->headers) return;
    bool removed = false;
    // link stays put after a removal, so the node that moved up is tested too.
    for (av **link = &obj->headers->next; *link;) {
        av *a = *link;
        if (!names_field(names, a->attr)) {
            link = &a->next;
            continue;
        }
        *withheld += a->attr ? a->attr : "";
        *withheld += ' ';
        *withheld += a->val ? a->val : "";
        *withheld += "\r\n";
        *link = a->next;
        // Cut from its successors first, so that only this node is freed.
        a->next = nullptr;
        free_av_list(a);
        removed = true;
    }
    // A stored copy is written from the list, not the block as it came.
    if (removed) set_obj_flags(obj, OBJ_HEADER_REWRITTEN);
}

}  // namespace quib::engine
