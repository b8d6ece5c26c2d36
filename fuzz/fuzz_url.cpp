// The URL parsers of request lines, CONNECT authorities and module URLs.
#include <string>

#include "fuzz_util.h"
#include "quib/cache.h"
#include "quib/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    std::string src = in.text();
    std::string httpv = in.text();
    {
        url u{};
        std::string s = src, v = httpv;
        if (parse_url(s.data(), v.data(), &u, -1) == 0 && u.host) {
            // What the cache derives from a client's URL.
            xfree(url_storage_key(&u));
            (void)url_hash(&u);
        }
        free_url(&u);
    }
    {
        url u{};
        std::string s = src;
        parse_url(s.data(), nullptr, &u, -1);
        free_url(&u);
    }
    {
        url u{};
        std::string s = src;
        parse_connect_url(s.data(), nullptr, &u, -1);
        free_url(&u);
    }
    {
        url u{};
        std::string s = src;
        parse_raw_url(s.data(), &u);
        free_url(&u);
    }
    return 0;
}
