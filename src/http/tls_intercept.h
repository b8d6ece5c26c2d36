// TLS interception of CONNECT.  With tls_intercept / tls_tunnel rules the
// proxy answers the CONNECT, reads the client's ClientHello and decides by
// the first rule that matches (its server name as the destination name):
// a tunnel as before, or interception: the origin is verified over TLS, the
// client gets a certificate for the same names signed by the operator's CA,
// and its decrypted requests are served as https:// requests by an
// ordinary client session (access checks, plug-ins, caching, logs).
#pragma once

#include "quib/request.h"

namespace quib {

// Serves the CONNECT rq on so when the rules apply to it (true); false when
// there are none for it and the plain tunnel is to serve it.
bool intercept_connect(int so, request *rq);

}  // namespace quib
