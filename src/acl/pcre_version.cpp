// Version text of the regular-expression library, as the library reports it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>

#include "acl/acl_match.h"

extern "C" const char *pcre_version(void) {
    static char text[64];
    static std::once_flag filled;
    std::call_once(filled, [] {
        // With no buffer the call reports the length the text needs.
        const int needed = pcre2_config(PCRE2_CONFIG_VERSION, nullptr);
        if (needed <= 0 || needed > static_cast<int>(sizeof text) ||
            pcre2_config(PCRE2_CONFIG_VERSION, text) < 0)
            text[0] = '\0';
    });
    return text;
}
