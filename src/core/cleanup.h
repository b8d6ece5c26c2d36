// The orderly shutdown before the process exits on a shutdown request.
#pragma once

namespace quib {

// Flushes the memory cache, locks the configuration, syncs and closes the
// storage index and the storages, flushes the debug log.  The locks it takes
// stay held: the process exits right after.
void cleanup();

}  // namespace quib
