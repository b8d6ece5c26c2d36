// The session's view of the per-client-address records kept by the
// statistics code (live connections and bytes per address).
#pragma once

#include "log/client_address.h"
