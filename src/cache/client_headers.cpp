/*
 * Builds the complete header block for a client as one string, from the status line to the closing
 * empty line. One builder serves answers still arriving, the other answers from memory. Both walk
 * the stored list, leave out hop-by-hop and internal fields, and add the Via line last. The stored
 * list is only read, so each client can get its own version. The memory path also works out Age,
 * warnings and a single Content-Length.
 */
#include "cache/client_headers.h"

#include "cache/answer_via.h"
#include "cache/engine.h"
#include "cache/hop_by_hop.h"
#include "cache/qualified_fields.h"
#include "quib/log.h"
#include "util/atomic_field.h"

namespace quib::engine {

namespace {

// The header lines are logged one by one only when someone reads them.
bool debug_on() { return quib::load_relaxed(verbosity_level) & LOG_DBG; }

void append_line(std::string &out, const char *attr, const char *val) {
    out += attr ? attr : "";
    out += ' ';
    out += val ? val : "";
    out += "\r\n";
}

// Whatever the server spoke, the client hears this proxy's version; what
// the server spoke is told in the Via entry.
void append_status(std::string &out, mem_obj *obj) { append_line(out, kStatusVersion, obj->headers->val); }

}  // namespace

// An object without headers gives an empty string, not even a status line. The list's first node
// holds the status, which is why the field loop starts at the node after it.
std::string loader_header_block(mem_obj *obj, int downgrade_flags, bool drop_proxy_auth,
                                const char *who) {
    std::string out;
    if (!obj || !obj->headers) return out;
    out.reserve(512);
    // Decoding removes the chunk framing, so the Transfer-Encoding line must go too, or the client
    // would look for chunk sizes in plain data.
    const bool decode = downgrade_flags & DOWNGRADE_CHUNKED;
    // A chunked body's end is told by its chunks: a Content-Length beside
    // them is not passed on (RFC 9112 6.3).
    const bool chunked = is_chunked(obj);
    append_status(out, obj);
    const hop_by_hop hop(obj->headers->next);
    for (av *a = obj->headers->next; a; a = a->next) {
        if (hop.contains(a->attr)) continue;
        if (decode && header_is(a, "Transfer-Encoding")) continue;
        if ((decode || chunked) && header_is(a, "Content-Length")) continue;
        if (drop_proxy_auth && header_is(a, "Proxy-Authenticate:")) continue;
        if (is_internal_header(a)) continue;
        if (debug_on())
            my_xlog(LOG_DBG, "%s(): Sending ready header `%s' -> `%s'.\n", who, a->attr,
                    a->val ? a->val : "");
        append_line(out, a->attr, a->val);
    }
    out += answer_via_line(obj);
    // The empty line closes the block; a field appended after it would be read as body.
    out += "\r\n";
    return out;
}

std::string stored_header_block(mem_obj *obj, const stored_answer &how) {
    std::string out;
    if (!obj || !obj->headers) return out;
    out.reserve(512);
    const bool decode = how.downgrade_flags & DOWNGRADE_CHUNKED;
    // A range answer gets its own status line, whatever status is stored.
    if (how.range)
        (out += kStatusVersion) += " 206 Partial Content\r\n";
    else
        append_status(out, obj);
    // Set only when a stored Content-Length really goes out, so the fallbacks below never add a
    // second one. When decoding drops the stored line it stays false, and the decoded length can
    // be told instead.
    bool wrote_length = false;
    const hop_by_hop hop(obj->headers->next);
    // A reuse is never sent what no-cache="..." names: the copy may be
    // served without asking the origin, those fields may not.
    const std::string unsent = qualified_fields(obj, qualified::no_cache_fields);
    for (av *a = obj->headers->next; a; a = a->next) {
        if (hop.contains(a->attr)) continue;
        if (header_is(a, "Age:") || is_internal_header(a)) continue;
        if (!unsent.empty() && names_field(unsent, a->attr)) continue;
        if (decode && header_is(a, "Transfer-Encoding")) continue;
        // The stored length describes the whole or still encoded body. For a 100-byte range of a
        // 5000-byte object, 5000 would leave the client waiting for bytes that never come.
        if ((decode || how.range) && header_is(a, "Content-Length")) continue;
        if (how.range && header_is(a, "Content-Range:")) continue;  // a stored piece's own
        if (debug_on())
            my_xlog(LOG_DBG, "send_data_from_obj(): Sending ready header `%s' -> `%s'.\n", a->attr,
                    a->val ? a->val : "");
        if (header_is(a, "Content-Length")) wrote_length = true;
        append_line(out, a->attr, a->val);
    }
    if (how.rflags & RFLAG_SERVE_STALE) {
        my_xlog(LOG_HTTP | LOG_DBG, "send_data_from_obj(): Send Warning: 110 quib Stale document.\n");
        append_line(out, "Warning:", "110 quib Stale document");
    }
    if (how.rflags & RFLAG_HEURISTIC) {
        my_xlog(LOG_HTTP | LOG_DBG,
                "send_data_from_obj(): Send Warning: 113 quib Heuristic expiration used.\n");
        append_line(out, "Warning:", "113 quib Heuristic expiration used");
    }
    // The first source that applies wins: the range, then a positive decoded length, then
    // body_length. A body_length of 0 is told as an empty body, while -1 adds no line and leaves
    // the length unstated.
    if (how.range) {
        append_line(out, "Content-Range:", how.range->content_range.c_str());
        append_line(out, "Content-Length:", std::to_string(how.range->length).c_str());
    } else if (const int decoded = quib::load_relaxed(obj->decoded_length);
               decoded > 0 && !wrote_length) {
        append_line(out, "Content-Length:", std::to_string(decoded).c_str());
    } else if (how.body_length >= 0 && !wrote_length) {
        append_line(out, "Content-Length:", std::to_string(how.body_length).c_str());
    }
    // The stored Age was skipped in the loop, so this is the only one sent.
    append_line(out, "Age:", std::to_string(how.age).c_str());
    out += answer_via_line(obj);
    out += "\r\n";
    return out;
}

}  // namespace quib::engine
