// Combining kept pieces: the pieces of one validator that touch become one
// larger piece, or the full copy once they cover the document.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cache/conditional.h"
#include "cache/obj_flags.h"
#include "cache/pieces.h"
#include "config/current.h"
#include "config/settings.h"
#include "quib/log.h"
#include "util/raii.h"

namespace quib::engine {

namespace {

// What a combined copy takes over from the newest of its pieces: what was
// learnt of its freshness.  The load's own marks stay behind.
constexpr uint32_t kKeptFlags = OBJ_HAS_EXPIRES | OBJ_HAS_MAX_AGE | OBJ_MUST_REVALIDATE |
                                OBJ_PROXY_REVALIDATE | OBJ_HAS_LAST_MODIFIED | OBJ_EXPIRY_COMPUTED |
                                OBJ_ALWAYS_REVALIDATE | OBJ_HAS_S_MAXAGE;

bool touches(const piece_span &a, const piece_span &b) {
    return a.first <= b.last + 1 && b.first <= a.last + 1;
}

// Copies `n` body bytes from `skip` bytes into obj's body chain to `to`.
bool copy_body(mem_obj *obj, long long skip, long long n, char *to) {
    for (buff *b = obj->container ? obj->container->next : nullptr; b && n > 0; b = b->next) {
        if (skip >= b->used) {
            skip -= b->used;
            continue;
        }
        const long long take = std::min<long long>(b->used - skip, n);
        std::memcpy(to, b->data + skip, static_cast<size_t>(take));
        to += take;
        n -= take;
        skip = 0;
    }
    return n == 0;
}

void append_line(std::string &out, const char *attr, const char *val) {
    out += attr ? attr : "";
    out += ' ';
    out += val ? val : "";
    out += "\r\n";
}

// The header block and list of a copy of `newest`'s answer whose body is
// `span` (the whole document when it covers it).
bool give_headers(mem_obj *out, mem_obj *newest, const piece_span &span, bool whole) {
    const long long length = span.last - span.first + 1;
    const char *version = newest->headers && newest->headers->attr ? newest->headers->attr : "HTTP/1.1";
    const char *status = whole ? "200 OK" : "206 Partial Content";
    std::string block;
    append_line(block, version, status);
    if (put_av_pair(&out->headers, version, status) != 0) return false;
    for (av *a = newest->headers ? newest->headers->next : nullptr; a; a = a->next) {
        if (header_is(a, "Content-Range:") || header_is(a, "Content-Length:")) continue;
        append_line(block, a->attr, a->val);
        if (put_av_pair(&out->headers, a->attr, a->val) != 0) return false;
    }
    if (!whole) {
        const std::string range = "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) +
                                  "/" + std::to_string(span.total);
        append_line(block, "Content-Range:", range.c_str());
        if (put_av_pair(&out->headers, "Content-Range:", range.c_str()) != 0) return false;
    }
    const std::string len = std::to_string(length);
    append_line(block, "Content-Length:", len.c_str());
    if (put_av_pair(&out->headers, "Content-Length:", len.c_str()) != 0) return false;
    block += "\r\n";
    out->container = alloc_buff(static_cast<int>(block.size()));
    if (!out->container || attach_data(block.data(), static_cast<int>(block.size()), out->container) != 0)
        return false;
    out->hot = out->container;
    out->eoh_len = 4;
    out->header_len = static_cast<int>(block.size()) - out->eoh_len;
    return true;
}

// A new object holding `span` of the document, its bytes taken from
// `parts` (sorted by their first byte, together covering the span), its
// answer from `newest`.  Joins the table complete; nothing when memory is
// short.
void build_copy(mem_obj *newest, const std::vector<std::pair<piece_span, mem_obj *>> &parts,
                const piece_span &span) {
    const bool whole = span.first == 0 && span.last == span.total - 1;
    const long long length = span.last - span.first + 1;
    mem_obj *out = locate_in_mem(&newest->url, LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY |
                                                   LOCATE_MEMORY_ONLY, nullptr, nullptr);
    if (!out) return;
    buff *body = nullptr;
    bool ok = give_headers(out, newest, span, whole) && (body = alloc_buff(static_cast<int>(length)));
    if (ok) {
        out->container->next = body;
        out->hot = body;
        long long at = span.first;
        for (const auto &[s, piece] : parts) {
            if (at > span.last) break;
            if (s.last < at) continue;
            const long long n = std::min(s.last, span.last) - at + 1;
            if (!copy_body(piece, at - s.first, n, body->data + (at - span.first))) {
                ok = false;
                break;
            }
            at += n;
        }
        ok = ok && at == span.last + 1;
        if (ok) body->used = static_cast<int>(length);
    }
    if (!ok) {
        my_xlog(LOG_SEVERE, "file_piece(): Can't combine pieces.\n");
        set_obj_flags(out, OBJ_DEAD);
        leave_obj(out);
        return;
    }
    out->status_code = whole ? 200 : 206;
    out->http_major = newest->http_major;
    out->http_minor = newest->http_minor;
    out->content_length = static_cast<int>(length);
    out->size = out->container->used + static_cast<int>(length);
    out->times = newest->times;
    out->request_time = newest->request_time;
    out->response_time = newest->response_time;
    out->stale_while_revalidate = newest->stale_while_revalidate;
    out->stale_if_error = newest->stale_if_error;
    set_obj_flags(out, (obj_flags(newest).load() & kKeptFlags) | (whole ? 0 : OBJ_PARTIAL));
    {
        MutexGuard g(out->lock);
        out->writers = 0;
    }
    out->resident_size = calculate_resident_size(out);
    if (out->row && out->resident_size > 0) increase_hash_size(out->row, out->resident_size);
    change_state(out, STATE_READY);
    my_xlog(LOG_HTTP | LOG_DBG, "file_piece(): bytes %lld-%lld/%lld combined%s.\n", span.first, span.last,
            span.total, whole ? " into a full copy" : "");
    clear_obj_flags(out, OBJ_NEW);
    leave_obj(out);
}

}  // namespace

void file_piece(mem_obj *piece) {
    if (!piece || !is_ready_piece(piece) || !piece->row) return;
    piece_span mine;
    if (!parse_content_range(stored_header(piece, "Content-Range:"), mine)) return;
    const std::string validator = strong_validator(piece);
    int64_t most;
    most = cfg().maxresident;
    std::vector<mem_obj *> others;
    std::vector<std::pair<piece_span, mem_obj *>> parts{{mine, piece}};
    piece_span joined = mine;
    {
        MutexGuard guard(piece->row->lock);
        if (!guard.locked()) return;
        others = pieces_in_row(piece->row, &piece->url, piece);
        for (mem_obj *obj : others) {
            piece_span s;
            if (!parse_content_range(stored_header(obj, "Content-Range:"), s) || s.total != mine.total ||
                strong_validator(obj) != validator) {
                // Another version of the document: the newest piece wins.
                set_obj_flags(obj, OBJ_DEAD);
                continue;
            }
            if (!touches(s, mine)) continue;
            parts.emplace_back(s, obj);
            joined.first = std::min(joined.first, s.first);
            joined.last = std::max(joined.last, s.last);
        }
        // The pieces go into the combined copy: from now on nobody else
        // takes them.  A copy beyond the resident limit is not made: its
        // pieces stay as they are.
        const long long resident =
            joined.last - joined.first + 1 + (piece->container ? piece->container->used : 0);
        if ((parts.size() > 1 || (mine.first == 0 && mine.last == mine.total - 1)) && resident <= most)
            for (auto &part : parts) set_obj_flags(part.second, OBJ_DEAD);
    }
    if (obj_has(piece, OBJ_DEAD)) {
        std::sort(parts.begin(), parts.end(),
                  [](const auto &a, const auto &b) { return a.first.first < b.first.first; });
        build_copy(piece, parts, joined);
    }
    leave_all(others);
}

}  // namespace quib::engine
