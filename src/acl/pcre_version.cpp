// Version text of the regular-expression library, as the library reports it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "acl/acl_match.h"

namespace {

struct VersionText {
    char text[64] = {};
};

VersionText read_version() {
    VersionText v;
    // With no buffer the call reports the length the text needs.
    const int needed = pcre2_config(PCRE2_CONFIG_VERSION, nullptr);
    if (needed <= 0 || needed > static_cast<int>(sizeof v.text) ||
        pcre2_config(PCRE2_CONFIG_VERSION, v.text) < 0)
        v.text[0] = '\0';
    return v;
}

}  // namespace

extern "C" const char *pcre_version(void) {
    static const VersionText version = read_version();  // read once, then constant
    return version.text;
}
