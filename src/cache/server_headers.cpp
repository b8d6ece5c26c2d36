// Incremental parsing of a response header block held in an object's first
// buffer: header lines into the object's header list and the answer record,
// then the body bytes that came with the block into a buffer of their own.
#include <strings.h>
#include <cstring>
#include <string>
#include <string_view>

#include "cache/answer_syntax.h"
#include "cache/obj_flags.h"
#include "cache/engine_deps.h"
#include "config/settings.h"
#include "quib/cache.h"
#include "quib/log.h"
#include "util/buff.h"
#include "util/raii.h"
#include "util/text.h"
#include "util/xstrdup.h"
#include "config/current.h"

namespace {

// Length of the header block terminator at the start of s, or 0.
int terminator_at(std::string_view s) {
    if (s.starts_with("\n\n")) return 2;
    if (s.starts_with("\r\n\n") || s.starts_with("\n\r\n")) return 3;
    if (s.starts_with("\r\n\r\n")) return 4;
    return 0;
}

// Offset of the byte after the line terminator at `at` ("\r\n" or "\n").
size_t after_terminator(std::string_view data, size_t at) {
    return data.substr(at).starts_with("\r\n") ? at + 2 : at + 1;
}

int header_limit() {
    const int limit = quib::cfg().server_header_limit;
    return limit > 0 ? limit : quib::engine::kServerHeaderLimit;
}

// The settings the end of a header block depends on, from the loading
// request's configuration (a reconfiguration publishes a new one beside it).
struct BlockSettings {
    int minresident;
    int64_t maxresident;
    bool need_last_modified;
};

BlockSettings block_settings() {
    return {quib::cfg().minresident, quib::cfg().maxresident, quib::cfg().dont_cache_without_last_modified != 0};
}

// Size of the buffer for the body bytes that came with the header block,
// and the flags of a body that cannot be kept.
int body_buffer_size(const server_answer *a, mem_obj *obj, int present, uint32_t *flags,
                     const BlockSettings &settings) {
    const int cl = a->content_length;
    if (cl > 0) {
        if (cl >= settings.minresident && cl <= settings.maxresident) return cl < 8192 ? cl : 8192;
        *flags |= OBJ_RELAY_ONLY | OBJ_NO_CACHE;
        return quib::round64(present);
    }
    if (!is_chunked(obj)) *flags |= OBJ_RELAY_ONLY | OBJ_NO_CACHE;
    return quib::round64(present);
}

// The block ends at a->checked with a terminator of eoh bytes.
int complete_block(server_answer *a, mem_obj *obj, buff *b, int eoh) {
    obj->header_len = a->checked;
    obj->eoh_len = eoh;
    obj->http_major = a->http_major;
    obj->http_minor = a->http_minor;
    obj->content_length = a->content_length;
    const int block = a->checked + eoh;
    const int present = b->used - block;
    a->state |= ANSWER_HEADERS_DONE;
    const BlockSettings settings = block_settings();
    if (settings.need_last_modified && !(a->flags & OBJ_HAS_LAST_MODIFIED))
        quib::set_obj_flags(obj, OBJ_NO_CACHE | OBJ_NEW);

    buff *body = alloc_buff(body_buffer_size(a, obj, present, &a->flags, settings));
    if (!body) return -1;
    body->next = b->next;
    b->next = body;
    obj->hot = body;
    b->used = block;
    // The chain grows when more bytes came than the buffer was sized for.
    if (present > 0 && store_in_chain(b->data + block, present, obj) != 0) return -1;
    return 0;
}

bool is_internal_line(std::string_view text) {
    constexpr std::string_view prefix = INTERNAL_HEADER_PREFIX;
    return quib::starts_with_nocase(text, prefix);
}

// One header line after the status line, offered to the redirectors first.
int take_header_line(std::string_view text, server_answer *a, mem_obj *obj, request *rq) {
    if (!(a->state & ANSWER_FROM_STORAGE) && is_internal_line(text)) {
        my_xlog(LOG_HTTP | LOG_DBG, "check_server_headers(): dropped internal line from server.\n");
        return 0;
    }
    const std::string copy_text(text);
    quib::XPtr<char> copy(quib::xstrdup(copy_text.c_str(), "check_server_headers(): line"));
    if (!copy) return -1;
    char *line = copy.get();
    call_redir_rewrite_header_chain(&line, rq, nullptr);
    quib::XPtr<char> replaced(line != copy.get() ? line : nullptr);
    if (!line) return 0;
    analyze_header(line, a);
    if (add_header_av(line, obj) != 0) return -1;
    if (replaced) quib::set_obj_flags(obj, OBJ_HEADER_REWRITTEN);
    return 0;
}

}  // namespace

extern "C" int check_server_headers(server_answer *a, mem_obj *obj, buff *b, request *rq) {
    using quib::engine::LineScan;
    if (!a || !obj || !b || !b->data || b->used <= 0) return 0;
    if (a->state & ANSWER_HEADERS_DONE) return 0;
    const std::string_view data(b->data, static_cast<size_t>(b->used));
    std::string line;
    while (!(a->state & ANSWER_HEADERS_DONE)) {
        if (a->checked == 0) {
            const size_t end = quib::engine::first_line(data, &line);
            if (end == std::string_view::npos) break;
            if (!line.empty() && !quib::engine::valid_status_line(line)) {
                my_xlog(LOG_HTTP | LOG_DBG, "check_server_headers(): Bad status line.\n");
                return ANSWER_MALFORMED;
            }
            a->checked = static_cast<int>(end);
            analyze_header(line.data(), a);
            if (add_header_av(line.data(), obj) != 0) {
                a->checked = 0;
                return -1;
            }
            continue;
        }
        const size_t at = static_cast<size_t>(a->checked);
        if (const int eoh = terminator_at(data.substr(at))) {
            if (a->checked + eoh > header_limit()) return 1;
            if (!quib::engine::settle_framing(obj)) {
                my_xlog(LOG_HTTP | LOG_DBG, "check_server_headers(): Ambiguous framing.\n");
                return ANSWER_MALFORMED;
            }
            return complete_block(a, obj, b, eoh);
        }
        if (data.size() - at < 2) break;   // the terminator (or the block's end) may follow
        size_t end = 0;
        const LineScan scan = quib::engine::scan_field_line(data, after_terminator(data, at), &line, &end);
        if (scan == LineScan::NeedMore) break;
        if (scan == LineScan::Malformed) {
            my_xlog(LOG_HTTP | LOG_DBG, "check_server_headers(): Malformed header line.\n");
            return ANSWER_MALFORMED;
        }
        if (take_header_line(line, a, obj, rq) != 0) return -1;
        a->checked = static_cast<int>(end);
    }
    if (!(a->state & ANSWER_HEADERS_DONE) && b->used > header_limit()) return 1;
    return 0;
}

extern "C" int add_header_av(char *line, mem_obj *obj) {
    if (!line || !obj) return -1;
    std::string_view text(line);
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    text.remove_prefix(i);
    if (text.empty()) return -1;
    const size_t stop = text.find_first_of(" \t:");
    std::string attr, val;
    if (stop == std::string_view::npos) {
        my_xlog(LOG_INFO | LOG_NOTICE | LOG_DBG, "add_header_av(): Invalid header string: '%s'\n", line);
        attr.assign(text);
    } else {
        const size_t attr_end = text[stop] == ':' ? stop + 1 : stop;
        attr.assign(text.substr(0, attr_end));
        size_t v = attr_end;
        while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
        val.assign(text.substr(v));
    }
    return put_av_pair(&obj->headers, attr.c_str(), val.c_str()) == 0 ? 0 : -1;
}
