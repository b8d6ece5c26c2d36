/*
 * Holds the outgoing bind address, disabled until publish_connect_from stores one.
 */
#include "core/outgoing.h"

extern "C" {
struct sockaddr_in connect_from_sa = {};
int                connect_from_enabled = 0;
}
