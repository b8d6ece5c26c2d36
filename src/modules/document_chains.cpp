// The chains of the threads that load and serve documents: the request's
// redirectors at connect time and on response header lines, the
// headers-match and the pre-body modules.
#include "config/acl_types.h"
#include "modules/guarded_call.h"
#include "modules/hooks.h"
#include "modules/registry.h"

using namespace quib::modules;

namespace {

constexpr int kStopOrAnswered = MODFLAG_STOP | MODFLAG_ANSWERED;

// The request's own reference to its group's redirector list.
const l_mod_call *request_redirectors(const request *rq) {
    if (!rq || !rq->redir_mods) return nullptr;
    return rq->redir_mods->list;
}

}  // namespace

extern "C" int call_redir_connect_chain(int *so, request *rq, int *flags) {
    int local = 0;
    if (!flags) flags = &local;
    *flags = 0;
    if (!so) return 0;
    *so = -1;
    int rc = 0;
    for (const l_mod_call *c = request_redirectors(rq); c; c = c->next) {
        auto *m = reinterpret_cast<redir_module *>(find_redir_module(c->mod_name));
        if (!m || !m->redir_connect) continue;
        rc = guarded_call("redir_connect", &m->common, 1,
                          [&] { return m->redir_connect(so, rq, flags, c->mod_instance); });
        if (*flags & kStopOrAnswered) return 1;
        if (rc != 0 || *so != -1) break;
    }
    return rc;
}

extern "C" int call_redir_rewrite_header_chain(char **line, request *rq, int *flags) {
    if (flags) *flags = 0;
    if (!line) return 0;
    char *const callers_line = *line;
    int rc = 0;
    for (const l_mod_call *c = request_redirectors(rq); c; c = c->next) {
        auto *m = reinterpret_cast<redir_module *>(find_redir_module(c->mod_name));
        if (!m || !m->redir_rewrite_header) continue;
        char *before = *line;
        rc = guarded_call("redir_rewrite_header", &m->common, 1, [&] {
            return m->redir_rewrite_header(line, rq, flags, c->mod_instance);
        });
        // A later module replaced an earlier module's replacement: only the
        // caller's line and the last replacement go back to the caller.
        if (*line != before && before != callers_line) xfree(before);
        if (flags && (*flags & kStopOrAnswered)) return 1;
        if (rc != 0) break;
    }
    return rc;
}

extern "C" int call_match_headers_chain(mem_obj *obj, request *rq, int *flags) {
    if (flags) *flags = 0;
    int rc = 0;
    for (module_common *c = module_list(MODULE_HEADERS); c; c = c->next) {
        auto *m = reinterpret_cast<header_module *>(c);
        if (!m->match_headers) continue;
        rc = guarded_call("match_headers", c, 1, [&] { return m->match_headers(obj, rq, flags); });
        if (rc != 0) break;
    }
    return rc;
}

extern "C" int call_pre_body_chain(int so, mem_obj *obj, request *rq, int *flags) {
    if (flags) *flags = 0;
    int rc = 0;
    for (module_common *c = module_list(MODULE_PRE_BODY); c; c = c->next) {
        auto *m = reinterpret_cast<pre_body_module *>(c);
        if (!m->pre_body) continue;
        rc = guarded_call("pre_body", c, 1, [&] { return m->pre_body(so, obj, rq, flags); });
        if (rc != 0) break;
    }
    return rc;
}
