// Dates of header lines in the three HTTP forms: any text parses or is
// refused, and a parsed date between 1970 and 9999 comes back the same
// through its RFC 1123 form.
#include <cstdlib>
#include <ctime>
#include <string>

#include "fuzz_util.h"
#include "quib/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    std::string text = in.rest();
    time_t t = 0;
    if (http_date(text.c_str(), &t) != 0) return 0;
    char out[64];
    mk1123time(t, out, sizeof out);
    if (t >= 0 && t <= 253402300799) {
        time_t back = 0;
        if (http_date(out, &back) != 0 || back != t) std::abort();
    }
    return 0;
}
