#include "cache/pieces.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "cache/conditional.h"
#include "cache/engine.h"
#include "cache/header_text.h"
#include "cache/mem_obj_internal.h"
#include "cache/obj_flags.h"
#include "cache/reuse.h"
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

bool read_digits(std::string_view &s, long long &out) {
    size_t i = 0;
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v > (INT32_MAX - (s[i] - '0')) / 10) return false;  // bodies are int-sized
        v = v * 10 + (s[i] - '0');
    }
    if (i == 0) return false;
    s.remove_prefix(i);
    out = v;
    return true;
}

bool eat(std::string_view &s, char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
}

int state_of(mem_obj *obj) {
    MutexGuard g(obj->state_lock);
    return obj->state;
}

bool is_ready_piece(mem_obj *obj) {
    return obj_has(obj, OBJ_PARTIAL) && !obj_has(obj, OBJ_DEAD) && state_of(obj) == STATE_READY;
}

bool touches(const piece_span &a, const piece_span &b) {
    return a.first <= b.last + 1 && b.first <= a.last + 1;
}

// The stored pieces of u, each with a reference taken; the row is locked by
// the caller.
std::vector<mem_obj *> pieces_in_row(url_row *row, const url *u, mem_obj *except) {
    std::vector<mem_obj *> found;
    for (mem_obj *obj = row->first; obj; obj = obj->next) {
        if (obj == except || !obj_is_for(obj, u) || !is_ready_piece(obj)) continue;
        MutexGuard g(obj->lock);
        ++obj->refs;
        found.push_back(obj);
    }
    return found;
}

void leave_all(const std::vector<mem_obj *> &objs) {
    for (mem_obj *obj : objs) leave_obj(obj);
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

std::string_view trimmed(const char *s) { return trim_blanks(std::string_view(s ? s : "")); }

}  // namespace

bool parse_content_range(const char *value, piece_span &span) {
    std::string_view v = trimmed(value);
    if (v.size() < 6 || strncasecmp(v.data(), "bytes", 5) != 0) return false;
    v.remove_prefix(5);
    if (v.empty() || (v[0] != ' ' && v[0] != '\t')) return false;
    v = skip_blanks(v);
    piece_span s;
    if (!read_digits(v, s.first) || !eat(v, '-') || !read_digits(v, s.last) || !eat(v, '/') ||
        !read_digits(v, s.total) || !v.empty())
        return false;
    if (s.first > s.last || s.last >= s.total) return false;
    span = s;
    return true;
}

std::string strong_validator(mem_obj *obj) {
    if (const char *etag = stored_header(obj, "ETag:")) {
        const std::string_view tag = trimmed(etag);
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return "E" + std::string(tag);
        return "";  // weak, or not an entity tag
    }
    const char *last_modified = stored_header(obj, "Last-Modified:");
    if (!last_modified || !stored_header(obj, "Date:") || !obj_has(obj, OBJ_HAS_LAST_MODIFIED)) return "";
    if (obj_time(obj->times.date) - obj_time(obj->times.last_modified) < 1) return "";
    return "L" + std::string(trimmed(last_modified));
}

bool keep_as_piece(mem_obj *obj) {
    if (!obj || obj->status_code != 206 || obj_has(obj, OBJ_NO_CACHE | OBJ_ALWAYS_REVALIDATE | OBJ_DEAD))
        return false;
    piece_span span;
    if (!parse_content_range(stored_header(obj, "Content-Range:"), span)) return false;
    if (is_chunked(obj) || obj->content_length != span.last - span.first + 1) return false;
    if (stored_header(obj, "Vary:") || strong_validator(obj).empty()) return false;
    set_obj_flags(obj, OBJ_PARTIAL);
    return true;
}

void file_piece(mem_obj *piece) {
    if (!piece || !is_ready_piece(piece) || !piece->row) return;
    piece_span mine;
    if (!parse_content_range(stored_header(piece, "Content-Range:"), mine)) return;
    const std::string validator = strong_validator(piece);
    int64_t most;
    {
        ReadGuard config(config_lock);
        most = cfg().maxresident;
    }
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

bool requested_range(const request *rq, long long total, long long &first, long long &last) {
    if (!(rq->flags & RQ_HAS_RANGE) || rq->range_ignored || total <= 0) return false;
    if (rq->range_suffix > 0) {
        first = total > rq->range_suffix ? total - rq->range_suffix : 0;
        last = total - 1;
        return true;
    }
    if (rq->range_from < 0 || rq->range_from >= total) return false;
    if (rq->range_to >= 0 && rq->range_to < rq->range_from) return false;
    first = rq->range_from;
    last = rq->range_to >= 0 && rq->range_to < total ? rq->range_to : total - 1;
    return true;
}

bool if_range_holds(const request *rq, mem_obj *obj) {
    const char *want = header_value(rq->av_pairs, "If-Range");
    if (!want) return true;
    const std::string_view v = trimmed(want);
    const std::string validator = strong_validator(obj);
    if (validator.empty()) return false;
    if (!v.empty() && v.front() == '"') return validator == "E" + std::string(v);
    // A date matches only the Last-Modified of an answer without an
    // entity tag, and only when that date is strong.
    return validator == "L" + std::string(v);
}

mem_obj *piece_for(request *rq) {
    if (!(rq->flags & RQ_HAS_RANGE) || rq->range_ignored) return nullptr;
    url_row *row = &url_table[url_hash(&rq->url)];
    std::vector<mem_obj *> found;
    {
        MutexGuard guard(row->lock);
        if (!guard.locked()) return nullptr;
        found = pieces_in_row(row, &rq->url, nullptr);
    }
    mem_obj *chosen = nullptr;
    for (mem_obj *obj : found) {
        piece_span s, want;
        if (chosen || !parse_content_range(stored_header(obj, "Content-Range:"), s) ||
            !requested_range(rq, s.total, want.first, want.last) || want.first < s.first ||
            want.last > s.last || !if_range_holds(rq, obj) ||
            (reuse_flags(rq, obj) & (RFLAG_MUST_REVALIDATE | RFLAG_SERVE_STALE | RFLAG_BACKGROUND))) {
            leave_obj(obj);
            continue;
        }
        chosen = obj;
    }
    return chosen;
}

bool range_in(request *rq, mem_obj *obj, piece_span &answer, long long &chain_offset) {
    if (!if_range_holds(rq, obj)) return false;
    if (!obj_has(obj, OBJ_PARTIAL)) return false;
    piece_span s;
    if (!parse_content_range(stored_header(obj, "Content-Range:"), s)) return false;
    answer.total = s.total;
    if (!requested_range(rq, s.total, answer.first, answer.last) || answer.first < s.first ||
        answer.last > s.last)
        return false;
    chain_offset = answer.first - s.first;
    return true;
}

int drop_pieces(const url *u) {
    if (!u) return 0;
    url_row *row = &url_table[url_hash(u)];
    std::vector<mem_obj *> found;
    {
        MutexGuard guard(row->lock);
        if (!guard.locked()) return 0;
        found = pieces_in_row(row, u, nullptr);
        for (mem_obj *obj : found) set_obj_flags(obj, OBJ_DEAD);
    }
    leave_all(found);
    return static_cast<int>(found.size());
}

}  // namespace quib::engine
