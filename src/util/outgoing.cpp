/*
 * Defines the bind-address globals, zero until other code fills them.
 */
#include "util/outgoing.h"

extern "C" {
struct sockaddr_in connect_from_sa = {};
int                connect_from_enabled = 0;
struct sockaddr_in6 connect_from_sa6 = {};
}
