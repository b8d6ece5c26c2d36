// Incremental parsing of a response header block held in an object's first
// buffer: header lines into the object's header list and the answer record,
// then the body bytes that came with the block into a buffer of their own.
#include <strings.h>
#include <cstring>
#include <string>
#include <string_view>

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

// End of the line that starts s: the first "\n" or "\r"; a "\r" right
// before the "\n" is not part of the line.  A "\r" that is the last byte
// seen so far may still be followed by a "\n", so the line counts as not
// complete yet: that way a block is split into the same lines however its
// bytes arrive.  npos when the line is not complete.
size_t line_end(std::string_view s) {
    const size_t end = s.find_first_of("\r\n");
    if (end == std::string_view::npos) return end;
    if (s[end] == '\r' && end + 1 == s.size()) return std::string_view::npos;
    return end;
}

// The settings the end of a header block depends on.  The loader runs
// without config_lock, and a reconfiguration resets them at any time: they
// are copied under the lock.
struct BlockSettings {
    int minresident;
    int64_t maxresident;
    bool need_last_modified;
};

BlockSettings block_settings() {
    quib::ReadGuard config(config_lock);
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
    if (!a || !obj || !b || !b->data || b->used <= 0) return 0;
    if (a->state & ANSWER_HEADERS_DONE) return 0;
    if (b->used > MAX_SERVER_HEADER_BLOCK) return 1;
    const std::string_view data(b->data, static_cast<size_t>(b->used));
    while (!(a->state & ANSWER_HEADERS_DONE)) {
        if (a->checked == 0) {
            const size_t end = line_end(data);
            if (end == std::string_view::npos) return 0;
            const std::string line(data.substr(0, end));
            a->checked = static_cast<int>(end);
            analyze_header(const_cast<char *>(line.c_str()), a);
            if (add_header_av(const_cast<char *>(line.c_str()), obj) != 0) {
                a->checked = 0;
                return -1;
            }
            continue;
        }
        const std::string_view rest = data.substr(static_cast<size_t>(a->checked));
        if (const int eoh = terminator_at(rest)) return complete_block(a, obj, b, eoh);
        size_t start = 0;
        while (start < rest.size() && (rest[start] == '\r' || rest[start] == '\n')) ++start;
        if (start == rest.size() || rest[start] == '\0') return 0;
        const std::string_view tail = rest.substr(start);
        const size_t end = line_end(tail);
        if (end == std::string_view::npos) return 0;
        if (take_header_line(tail.substr(0, end), a, obj, rq) != 0) return -1;
        a->checked += static_cast<int>(start + end);
    }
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
