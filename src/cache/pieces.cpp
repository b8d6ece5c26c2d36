/*
 * Recognises a stored 206 as one byte range of its document, finds such pieces again for later
 * range requests, and retires them. An object enters through keep_as_piece, which sets the flag
 * that is_ready_piece and every later lookup depend on. Lookups scan the URL's row under the row
 * lock and take references there, so the headers can be parsed and compared after the lock is
 * gone. Position comes from Content-Range and identity from the strong validator, both read afresh
 * from the stored headers each time.
 */
#include "cache/pieces.h"

#include <strings.h>

#include <string_view>
#include <vector>

#include "cache/conditional.h"
#include "cache/engine.h"
#include "cache/header_text.h"
#include "cache/mem_obj_internal.h"
#include "cache/obj_flags.h"
#include "cache/reuse.h"
#include "cache/row_index.h"
#include "quib/log.h"
#include "util/raii.h"

namespace quib::engine {

namespace {

bool read_digits(std::string_view &s, long long &out) {
    // The test comes before the multiplication, so v never exceeds INT32_MAX: after 214748364 a 7
    // is accepted and an 8 refused. On failure neither s nor out has changed.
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

std::string_view trimmed(const char *s) { return trim_blanks(std::string_view(s ? s : "")); }

}  // namespace

bool is_ready_piece(mem_obj *obj) {
    return obj_has(obj, OBJ_PARTIAL) && !obj_has(obj, OBJ_DEAD) && state_of(obj) == STATE_READY;
}

// The caller must hold the row's lock while the bucket chain is walked. A bucket may mix keys, so
// the key is a cheap filter and obj_is_for decides. The references outlive the lock; each must be
// given back, usually through leave_all.
std::vector<mem_obj *> pieces_in_row(url_row *row, const url *u, mem_obj *except) {
    std::vector<mem_obj *> found;
    const uint64_t key = url_key(u);
    for (mem_obj *obj = index_first(row, key); obj; obj = obj->bucket_next) {
        if (obj == except || obj->url_key != key || !obj_is_for(obj, u) || !is_ready_piece(obj)) continue;
        MutexGuard g(obj->lock);
        ++obj->refs;
        found.push_back(obj);
    }
    return found;
}

void leave_all(const std::vector<mem_obj *> &objs) {
    for (mem_obj *obj : objs) leave_obj(obj);
}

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
        // A weak tag ends the search: Last-Modified is not tried in its place.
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
    // The declared length must agree with the span: "bytes 100-299/1000" needs a content_length of
    // 200.
    if (is_chunked(obj) || obj->content_length != span.last - span.first + 1) return false;
    // Pieces are looked up by URL and joined by validator alone, so an answer that varies with
    // request headers can't be one.
    if (stored_header(obj, "Vary:") || strong_validator(obj).empty()) return false;
    set_obj_flags(obj, OBJ_PARTIAL);
    return true;
}

bool requested_range(const request *rq, long long total, long long &first, long long &last) {
    if (!(rq->flags & RQ_HAS_RANGE) || rq->range_ignored || total <= 0) return false;
    if (rq->range_suffix > 0) {
        // With a total of 1000, a suffix of 200 gives 800-999, and a suffix of 5000 gives the
        // whole 0-999.
        first = total > rq->range_suffix ? total - rq->range_suffix : 0;
        last = total - 1;
        return true;
    }
    if (rq->range_from < 0 || rq->range_from >= total) return false;
    if (rq->range_to >= 0 && rq->range_to < rq->range_from) return false;
    first = rq->range_from;
    // A negative range_to means an open end. An end past the document is cut to it: 500-5000 of
    // 1000 becomes 500-999.
    last = rq->range_to >= 0 && rq->range_to < total ? rq->range_to : total - 1;
    return true;
}

bool if_range_holds(const request *rq, mem_obj *obj) {
    const char *want = header_value(rq->av_pairs, "If-Range");
    if (!want) return true;
    const std::string_view v = trimmed(want);
    const std::string validator = strong_validator(obj);
    // Without this an object that has no validator would go on to the comparisons below; it can't
    // prove that the client's part is of the same version.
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
        // The first fitting piece wins and keeps its reference for the caller. Once chosen is set,
        // the remaining ones fail at the first test and are released.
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
    // For a piece holding 1000-1999, a request for 1200-1299 starts 200 bytes into its body.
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
        // Marking under the row lock keeps a piece from being counted twice: a second call finds
        // it dead and passes it over. Senders holding references are not cut off.
        for (mem_obj *obj : found) set_obj_flags(obj, OBJ_DEAD);
    }
    leave_all(found);
    return static_cast<int>(found.size());
}

}  // namespace quib::engine
