// Step from a checked request to the engine that serves it.
#pragma once

#include "http/access_checks.h"
#include "quib/request.h"

namespace quib {

// Hands the request to exactly one engine (or answers the refusal) and
// returns when it is served.  Runs without config_lock.
void dispatch_request(int so, request *rq, const CheckOutcome &checks);

}  // namespace quib
