// Response header blocks fed in random pieces as the loader receives them
// (decided the same as all at once), single header lines through
// analyze_header, the freshness and header helpers after a parsed block, and
// the loader's framing of the body bytes that came with it: never more than
// the Content-Length, nothing after the last chunk, nothing for a length 0.
// An accepted block can never frame a second answer: its fields hold no
// line break or control byte, it has one framing at most, and the block
// rebuilt from them (as the senders write it) parses to the same fields and
// ends exactly where it was written to end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/load_loop.h"
#include "fuzz_util.h"
#include "quib/cache.h"
#include "util/xstrdup.h"

namespace {

// What the parser decided about one block, for comparing two runs.
struct Decided {
    int rc = 0;
    bool done = false;
    std::string summary;
};

std::string str(const char *s) { return s ? s : "(null)"; }

// The loader's cut of the first body bytes; the body length it keeps.
int framed_body(mem_obj *obj) {
    request rq{};
    quib::engine::load_state ls;
    ls.obj = obj;
    ls.rq = &rq;
    ls.headers_done = true;
    ls.received = obj->size;
    quib::engine::frame_first_bytes(ls);
    int body = 0;
    for (buff *b = obj->container->next; b; b = b->next) body += b->used;
    if (body != obj->size - obj->container->used) std::abort();
    if (!ls.chunked && obj->content_length > 0 && body > obj->content_length) std::abort();
    if (ls.empty_body && body != 0) std::abort();
    if (ls.chunked && ls.chunks.status() == quib::ChunkedDecoder::Status::Done) {
        // What is kept ends exactly where the chunks end.
        std::string kept;
        for (buff *b = obj->container->next; b; b = b->next) kept.append(b->data, static_cast<size_t>(b->used));
        quib::ChunkedDecoder again;
        size_t used = 0;
        if (again.feed(kept, used) != ls.chunks.status() || used != kept.size()) std::abort();
    }
    return body;
}

bool has_control(const char *s) {
    for (; s && *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

// The header block as the senders write it: each field as name, blank,
// value and CRLF, then the empty line.
std::string rebuilt_block(mem_obj *obj) {
    std::string block;
    for (const av *h = obj->headers; h; h = h->next) {
        if (!h->attr) continue;
        block += h->attr;
        block += ' ';
        if (h->val) block += h->val;
        block += "\r\n";
    }
    return block + "\r\n";
}

std::string fields_of(mem_obj *obj) {
    std::string out;
    for (const av *h = obj->headers; h; h = h->next) out += " [" + str(h->attr) + '|' + str(h->val) + ']';
    return out;
}

// The fields of an accepted block, checked to frame one answer only.
void check_one_answer(mem_obj *obj) {
    int lengths = 0, encodings = 0;
    for (const av *h = obj->headers; h; h = h->next) {
        if (has_control(h->attr) || has_control(h->val)) std::abort();
        if (h != obj->headers && (!h->attr || !*h->attr || h->attr[std::strlen(h->attr) - 1] != ':'))
            std::abort();
        if (header_is(const_cast<av *>(h), "Content-Length:")) ++lengths;
        if (header_is(const_cast<av *>(h), "Transfer-Encoding:")) ++encodings;
    }
    if (lengths > 1 || encodings > 1 || (lengths && encodings)) std::abort();
    const std::string block = rebuilt_block(obj);
    url u{};
    u.proto = quib::xstrdup("http", "fuzz");
    u.host = quib::xstrdup("again.fuzz.test", "fuzz");
    u.port = 80;
    u.path = quib::xstrdup("/", "fuzz");
    mem_obj *again = locate_in_mem(&u, LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY | LOCATE_MEMORY_ONLY,
                                   nullptr, nullptr);
    if (again) {
        again->container = alloc_buff(64);
        again->hot = again->container;
        server_answer a{};
        if (attach_data(block.data(), static_cast<int>(block.size()), again->container) == 0) {
            again->size = static_cast<int>(block.size());
            if (check_server_headers(&a, again, again->container, nullptr) != 0 ||
                !(a.state & ANSWER_HEADERS_DONE))
                std::abort();
            // Nothing of the rebuilt block is left over for a second answer,
            // and it says what the first said.
            if (again->header_len + again->eoh_len != static_cast<int>(block.size())) std::abort();
            if (fields_of(again) != fields_of(obj)) std::abort();
        }
        leave_obj(again);
    }
    free_url(&u);
}

// What the loader and the senders decide from the parsed headers, for a
// request carrying a few of the header names a response may vary on.
void use_headers(mem_obj *obj) {
    request rq{};
    rq.listen_so = -1;
    std::string text = "GET http://fuzz.test/ HTTP/1.0\r\nAccept: a\r\nCookie: c\r\n"
                       "Accept-Encoding: gzip\r\n\r\n";
    int checked = 0;
    if (check_headers(&rq, text.data(), text.data() + text.size(), &checked, -1) == 0 &&
        rq.headers_done) {
        set_expiry(&rq, obj);
        (void)freshness_lifetime(obj);
        (void)current_obj_age(obj);
        (void)is_chunked(obj);
        (void)downgrade(&rq, obj);
        process_vary_headers(obj, &rq);
    }
    free_request(&rq);
}

Decided parse_block(const std::string &block, uint32_t seed, bool use) {
    Decided d;
    url u{};
    u.proto = quib::xstrdup("http", "fuzz");
    u.host = quib::xstrdup("fuzz.test", "fuzz");
    u.port = 80;
    u.path = quib::xstrdup("/", "fuzz");
    u.httpv = quib::xstrdup("HTTP/1.1", "fuzz");
    mem_obj *obj = locate_in_mem(&u, LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY | LOCATE_MEMORY_ONLY,
                                 nullptr, nullptr);
    if (!obj) {
        free_url(&u);
        d.rc = -100;
        return d;
    }
    obj->container = alloc_buff(64);
    obj->hot = obj->container;
    server_answer a{};
    size_t pos = 0;
    for (size_t n : quib_fuzz::pieces(seed, block.size())) {
        if (a.state & ANSWER_HEADERS_DONE) {
            if (store_in_chain(block.data() + pos, static_cast<int>(n), obj) != 0) break;
        } else {
            if (attach_data(block.data() + pos, static_cast<int>(n), obj->container) != 0) break;
            d.rc = check_server_headers(&a, obj, obj->container, nullptr);
            if (d.rc != 0) break;
        }
        obj->size += static_cast<int>(n);
        pos += n;
    }
    d.done = a.state & ANSWER_HEADERS_DONE;
    if (d.done) {
        d.summary = std::to_string(a.status) + ' ' + std::to_string(a.flags) + ' ' +
                    std::to_string(obj->content_length) + ' ' + std::to_string(obj->header_len) + ' ' +
                    std::to_string(obj->eoh_len) + ' ' + std::to_string(obj->http_major) + '.' +
                    std::to_string(obj->http_minor);
        d.summary += fields_of(obj);
        if (d.rc == 0) check_one_answer(obj);
        if (use) use_headers(obj);
        if (pos == block.size()) d.summary += " body=" + std::to_string(framed_body(obj));
    }
    leave_obj(obj);
    free_url(&u);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    uint32_t seed = in.byte() | in.byte() << 8 | in.byte() << 16 | 1u << 24;
    std::string block = in.rest();

    {
        std::string line(block.c_str());
        server_answer a{};
        analyze_header(line.data(), &a);
    }

    Decided whole = parse_block(block, 0, false);
    Decided split = parse_block(block, seed, true);
    // Arrival in pieces must not change what is decided about a complete block.
    if (whole.done && (whole.rc != split.rc || whole.done != split.done || whole.summary != split.summary))
    {
        if (std::getenv("FUZZ_SHOW"))
            std::fprintf(stderr, "whole: %d %s\nsplit: %d %d %s\n", whole.rc, whole.summary.c_str(), split.rc,
                         split.done, split.summary.c_str());
        std::abort();
    }
    return 0;
}
