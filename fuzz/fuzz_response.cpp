// Response header blocks fed in random pieces as the loader receives them,
// and single header lines through analyze_header.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "quib/cache.h"
#include "util/xstrdup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    uint32_t seed = in.byte() | in.byte() << 8 | in.byte() << 16;
    std::string block = in.rest();

    {
        std::string line(block.c_str());
        server_answer a{};
        analyze_header(line.data(), &a);
    }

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
        return 0;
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
            if (check_server_headers(&a, obj, obj->container, nullptr) != 0) break;
        }
        obj->size += static_cast<int>(n);
        pos += n;
    }
    if (a.state & ANSWER_HEADERS_DONE) {
        // What the loader and the senders then decide from the parsed headers,
        // for a request carrying a few of the response's own header names.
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
    leave_obj(obj);
    free_url(&u);
    return 0;
}
