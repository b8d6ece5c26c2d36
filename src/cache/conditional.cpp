/*
 * Decides whether a client's conditional request can be answered with 304 from a stored object,
 * and writes that 304's header block. The entity tag is tried first and the date only when no
 * If-None-Match was sent. Header lookups ignore case and return pointers into the object's own
 * list, so a result lasts only as long as that list stays unchanged.
 */
#include "cache/conditional.h"

#include <strings.h>

#include <string_view>

#include "cache/answer_via.h"
#include "cache/header_text.h"
#include "cache/obj_flags.h"

namespace quib::engine {

namespace {

const char *request_header(const request *rq, const char *name) { return header_value(rq->av_pairs, name); }

// The opaque part of an entity tag, without a weak prefix.
std::string_view opaque(std::string_view tag) {
    // Dropping the prefix on both sides makes the comparison weak: W/"b" matches "b".
    tag = trim_blanks(tag);
    if (tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/') tag.remove_prefix(2);
    return tag;
}

bool etag_listed(std::string_view list, std::string_view stored) {
    if (trim_blanks(list) == "*") return true;
    const std::string_view want = opaque(stored);
    while (!list.empty()) {
        // For the list "a", W/"b" and a stored "b", the first pass fails and the second matches.
        // Without a comma, substr takes the whole rest and the loop then ends.
        const size_t comma = list.find(',');
        if (opaque(list.substr(0, comma)) == want) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Fields a 304 repeats from the answer it stands for (RFC 9110 section 15.4.5).
constexpr const char *kNotModifiedFields[] = {"Cache-Control:", "Content-Location:", "Date:", "ETag:",
                                              "Expires:", "Vary:", "Last-Modified:"};

}  // namespace

// Null means the field is absent; an empty string means it is there without a value.
const char *stored_header(mem_obj *obj, const char *name) {
    for (av *a = obj && obj->headers ? obj->headers->next : nullptr; a; a = a->next)
        if (a->attr && strcasecmp(a->attr, name) == 0) return a->val ? a->val : "";
    return nullptr;
}

bool client_conditional(const request *rq) {
    return (rq->flags & RQ_HAS_IF_MOD_SINCE) || request_header(rq, "If-None-Match:");
}

bool not_modified_for(const request *rq, mem_obj *obj) {
    if (rq->meth != METH_GET && rq->meth != METH_HEAD) return false;
    if (const char *inm = request_header(rq, "If-None-Match:")) {
        const char *etag = stored_header(obj, "ETag:");
        // The tag decides alone: on a mismatch, or with no stored tag, the date is not consulted.
        return etag && etag_listed(inm, etag);
    }
    if (!(rq->flags & RQ_HAS_IF_MOD_SINCE)) return false;
    const time_t last_modified = quib::obj_time(obj->times.last_modified);
    const time_t validator = last_modified ? last_modified : quib::obj_time(obj->times.date);
    // Equal times count as unmodified: a validator of 1000 against a client date of 1000 gives
    // true, 1001 gives false. With neither time known the answer is false.
    return validator && validator <= rq->if_modified_since;
}

std::string not_modified_block(mem_obj *obj, int age) {
    std::string out = kStatusVersion;
    out += " 304 Not Modified\r\n";
    for (av *a = obj->headers ? obj->headers->next : nullptr; a; a = a->next) {
        bool wanted = false;
        for (const char *name : kNotModifiedFields) wanted = wanted || (a->attr && strcasecmp(a->attr, name) == 0);
        if (wanted) ((((out += a->attr) += ' ') += a->val ? a->val : "") += "\r\n");
    }
    out += "Age: " + std::to_string(age) + "\r\n";
    out += answer_via_line(obj);
    out += "\r\n";
    return out;
}

}  // namespace quib::engine
