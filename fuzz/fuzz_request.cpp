// The client request parser, fed in random pieces as a session reads them,
// and checked against the same bytes parsed all at once.  A request it
// accepts must be one an origin cannot read differently: header lines that
// are names and clean values, one length or a lone final "chunked", one
// Host, version 1.0 or 1.1.
#include <strings.h>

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

bool same_name(const char *attr, const char *name) { return attr && strcasecmp(attr, name) == 0; }

// What goes upstream is built from these fields: nothing in them may frame a
// second message.
void check_accepted(const request &rq) {
    if (rq.meth != METH_CONNECT &&
        !(rq.http_major == 1 && (rq.http_minor == 0 || rq.http_minor == 1)))
        std::abort();
    int lengths = 0, hosts = 0, codings = 0;
    for (const av *a = rq.av_pairs; a; a = a->next) {
        const std::string name = str(a->attr), value = str(a->val);
        if (name.size() < 2 || name.back() != ':') std::abort();
        for (size_t i = 0; i + 1 < name.size(); ++i) {
            const unsigned char c = name[i];
            if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '"')
                std::abort();
        }
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f) std::abort();
        lengths += same_name(a->attr, "Content-Length:");
        hosts += same_name(a->attr, "Host:");
        codings += same_name(a->attr, "Transfer-Encoding:");
    }
    const bool chunked = rq.flags & RQ_HAS_CHUNKED_BODY;
    if (lengths > 1 || hosts > 1 || (chunked && lengths) || (codings && !chunked)) std::abort();
    if (chunked && (rq.flags & RQ_HAS_CONTENT_LEN)) std::abort();
    if (rq.url.port == 0 && rq.url.host && rq.meth == METH_CONNECT) std::abort();
}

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
    if (r.rc == 0 && r.done) check_accepted(rq);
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
