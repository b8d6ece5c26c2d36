// The address outgoing connections bind to (connect_from), resolved once
// per configuration cycle.
#pragma once

#include <netinet/in.h>

extern "C" {
extern struct sockaddr_in connect_from_sa;
extern int                connect_from_enabled;
}
