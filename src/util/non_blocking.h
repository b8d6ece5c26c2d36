// Switching a socket to non-blocking mode for the loops that poll it.
#pragma once

#include <fcntl.h>

#include "quib/log.h"

namespace quib {

// Sets O_NONBLOCK on so (nothing for no socket); a failure is logged under
// the caller's name `who`.
inline void set_non_blocking(int so, const char *who) {
    if (so < 0) return;
    const int fl = fcntl(so, F_GETFL);
    if (fl < 0 || fcntl(so, F_SETFL, fl | O_NONBLOCK) < 0) my_xlog(LOG_SEVERE, "%s(): fcntl(): %m\n", who);
}

}  // namespace quib
