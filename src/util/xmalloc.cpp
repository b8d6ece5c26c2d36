// The allocator every subsystem and plug-in uses; names its caller so that a
// corrupted size can be traced.
#include <cstdlib>

#include "quib/log.h"
#include "quib/util.h"

extern "C" void *xmalloc(int size, const char *what) {
    if (size < 0) {
        // A negative size means corrupted state: stop before it spreads.
        my_xlog(LOG_DBG, "xmalloc(): Alloc %d for %s\n", size, what ? what : "(unknown)");
        flush_log_file(&debug_log);
        exit(1);
    }
    return malloc(static_cast<size_t>(size));
}

extern "C" void xfree(void *p) { free(p); }
