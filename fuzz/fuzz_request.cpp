// The client request parser, fed in random pieces as a session reads them,
// and checked against the same bytes parsed all at once.
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "quib/request.h"

namespace {

struct Result {
    int rc = 0;
    int done = 0;
    std::string summary;
};

std::string str(const char *s) { return s ? s : "(null)"; }

Result parse(const std::string &text, uint32_t seed) {
    request rq{};
    rq.listen_so = -1;
    std::string buf;
    int checked = 0;
    Result r;
    size_t pos = 0;
    for (size_t n : quib_fuzz::pieces(seed, text.size())) {
        if (rq.headers_done) break;
        buf.append(text, pos, n);
        pos += n;
        r.rc = check_headers(&rq, buf.data(), buf.data() + buf.size(), &checked, -1);
        if (r.rc != 0) break;
    }
    r.done = rq.headers_done;
    r.summary = str(rq.method) + ' ' + str(rq.url.proto) + ' ' + str(rq.url.host) + ' ' +
                std::to_string(rq.url.port) + ' ' + str(rq.url.path) + ' ' + str(rq.url.httpv) +
                ' ' + std::to_string(rq.flags) + ' ' + std::to_string(rq.content_length);
    for (const av *a = rq.av_pairs; a; a = a->next) r.summary += " [" + str(a->attr) + '|' + str(a->val) + ']';
    free_request(&rq);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    uint32_t seed = in.byte() | in.byte() << 8 | in.byte() << 16 | 1u << 24;
    std::string text = in.rest();
    Result whole = parse(text, 0);
    Result split = parse(text, seed);
    // Arrival in pieces must not change what is decided about complete requests.
    if (whole.rc != split.rc || whole.done != split.done) std::abort();
    if (whole.done && whole.summary != split.summary) std::abort();
    return 0;
}
