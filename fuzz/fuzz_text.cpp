// Text conversions: Base64 both ways, %-decoding, URL and HTML escaping.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "quib/util.h"

namespace {

void check_and_free(char *s) { xfree(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (base64_init(), true);
    (void)ready;
    quib_fuzz::Input in(data, size);
    std::string text = in.text();
    const char *s = text.c_str();
    check_and_free(base64_decode(s));
    if (char *e = base64_encode(s)) {
        // What is encoded decodes back to the same text.
        char *d = base64_decode(e);
        if (!d || std::strcmp(d, s) != 0) std::abort();
        xfree(d);
        xfree(e);
    }
    check_and_free(dehtmlize(s));
    if (char *e = url_escape(s)) {
        // Escaping for a URL is undone by %-decoding.
        char *d = dehtmlize(e);
        if (!d || std::strcmp(d, s) != 0) std::abort();
        xfree(d);
        xfree(e);
    }
    if (char *h = html_escaping(s)) {
        // Nothing left that could open a tag or end an attribute.
        if (std::strpbrk(h, "<>\"")) std::abort();
        xfree(h);
    }
    return 0;
}
