// How the main loop hands a freshly accepted HTTP client to a session.
#pragma once

#include "quib/core.h"

namespace quib {

// Takes the connection of rec (the record itself stays the caller's).  An
// address that no group takes is closed at once; any other connection
// waits for its request head in the idle set, without a thread, for at
// most request_timeout, and reaches a session thread when bytes come.
void start_client_session(const accept_record &rec);

}  // namespace quib
