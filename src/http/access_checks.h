// The admission and access checks a client session applies, in their fixed
// order, before it hands the request to an engine.
#pragma once

#include "quib/request.h"

namespace quib {

enum class CheckResult {
    Pass,     // serve the request
    Finish,   // end the session now, no access-log line
    Denied,   // refused: the session writes the denied access-log line
};

struct CheckOutcome {
    CheckResult result = CheckResult::Finish;
    bool        miss_denied = false;   // the group serves hits only
};

// Steps before the request is read: 1 when the client's group limits
// connections per address and this address is over it (the page has been
// sent), else 0.
bool early_connection_limit(int so, request *rq);

// Resolves the destination into rq->dst_sa when a dst_ip ACL exists.
void resolve_destination(request *rq);

// The access checks, on the request's pinned configuration.  Pages are
// sent here; tag and source are set on the request for Denied.
CheckOutcome run_access_checks(int so, request *rq);

}  // namespace quib
