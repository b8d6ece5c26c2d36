// The module chains the client session calls: redirectors, authentication,
// the redirectors' control entry and the error modules.  Until the module
// framework provides them, pending_module_hooks.cpp answers as if no module
// were loaded.
#pragma once

#include "quib/request.h"

struct group;

#ifndef MODFLAG_STOP
#define MODFLAG_STOP     2
#define MODFLAG_ANSWERED 4
#define MODFLAG_RECHECK  8
#endif

extern "C" {

// The group's redirectors: non-zero when one refused the request (it has
// answered the client); flags may gain MODFLAG_ANSWERED or MODFLAG_RECHECK.
int call_redir_chain(int so, struct group *g, request *rq, int *flags);
// The group's authentication modules: 1 when denied.
int call_auth_chain(int so, struct group *g, request *rq, int *flags);
// PURGE_SITE and PURGE_SITE_R requests; the result is not used.
int call_redir_control_request_chain(int so, struct group *g, request *rq, int *flags);
// Every error module; stops after one sets MODFLAG_STOP or MODFLAG_ANSWERED.
void call_err_chain(int so, const char *reason, const char *detail, int code, request *rq,
                    int *flags);

}  // extern "C"
