// Dates of header lines in the three HTTP forms, and their formatting back.
#include <ctime>
#include <string>

#include "fuzz_util.h"
#include "quib/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    std::string text = in.rest();
    time_t t = 0;
    if (http_date(text.c_str(), &t) == 0) {
        char out[64];
        mk1123time(t, out, sizeof out);
    }
    return 0;
}
