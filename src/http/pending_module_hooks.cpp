// Stand-ins for the module chains of the client session until the module
// framework is built: they behave as when no module of the kind is loaded.
// The module framework replaces this file.
#include "http/module_chains.h"

extern "C" int call_redir_chain(int, struct group *, request *, int *) { return 0; }

extern "C" int call_auth_chain(int, struct group *, request *, int *) { return 0; }

extern "C" int call_redir_control_request_chain(int, struct group *, request *, int *) {
    return 0;
}

extern "C" void call_err_chain(int, const char *, const char *, int, request *, int *) {}
