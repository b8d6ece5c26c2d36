// Weak stand-ins for symbols that the foundations and the configuration
// reader define.  A strong definition elsewhere in the library wins at link
// time; this file goes away once those definitions are merged.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "dns/settings_view.h"
#include "quib/log.h"
#include "quib/util.h"

extern "C" {
__attribute__((weak)) pthread_rwlock_t config_lock = PTHREAD_RWLOCK_INITIALIZER;
__attribute__((weak)) struct sockaddr_in ns_sa[5];
__attribute__((weak)) int ns_configured;
__attribute__((weak)) time_t global_sec_timer;
__attribute__((weak)) uint32_t verbosity_level = DEFAULT_VERBOSITY;

__attribute__((weak)) void *xmalloc(int size, const char *) {
    return size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
}
__attribute__((weak)) void xfree(void *p) { std::free(p); }

__attribute__((weak)) time_t server_time(time_t *t) {
    time_t now = std::time(nullptr);
    if (now > global_sec_timer) global_sec_timer = now;
    if (t) *t = global_sec_timer;
    return global_sec_timer;
}

__attribute__((weak)) void my_xlog(int cls, const char *format, ...) {
    if (!(static_cast<uint32_t>(cls) & verbosity_level) || !std::getenv("QUIB_TEST_LOG")) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}
}
