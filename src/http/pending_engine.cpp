// Stand-ins for the engines of dispatch.h that are not built yet.  Each
// answers the client "501 Not Implemented" and logs the request with that
// status; none of them serves a document.  An engine's own source replaces
// its function here.
#include "http/dispatch.h"
#include "http/refusal_page.h"
#include "log/access_log.h"
#include "quib/log.h"
#include "cache/obj_flags.h"

namespace {

void not_implemented(const char *engine, int client_so, request *rq) {
    my_xlog(LOG_NOTICE | LOG_DBG, "%s(): Not implemented.\n", engine);
    quib::send_plain_error(client_so, 501, "Not Implemented");
    if (!rq) return;
    rq->code = 501;
    log_access(0, rq, nullptr);
}

}  // namespace

extern "C" void ftp_fill_mem_obj(int client_so, request *rq, av *, mem_obj *obj) {
    if (obj) quib::set_obj_flags(obj, OBJ_DEAD);
    not_implemented("ftp_fill_mem_obj", client_so, rq);
}
