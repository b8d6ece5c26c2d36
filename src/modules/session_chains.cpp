// The chains the client session runs on its pinned configuration, with no
// lock held: the group's redirectors and authentication modules, and the
// error modules of the bad-request page.
#include "config/acl_types.h"
#include "modules/guarded_call.h"
#include "modules/hooks.h"
#include "modules/registry.h"

using namespace quib::modules;

namespace {

using RedirEntry = redir_fn redir_module::*;

// Walks the group's redirector names (each looked up now, so a name without
// a loaded module is passed over) while the result is 0.  MODFLAG_STOP after
// a call ends the walk with 1.
int walk_group_redirectors(const char *chain, RedirEntry entry, int so, group *g, request *rq,
                           int *flags) {
    int rc = 0;
    if (!g || !g->redir_mods) return rc;
    for (const l_mod_call *c = g->redir_mods->list; c; c = c->next) {
        auto *m = reinterpret_cast<redir_module *>(find_redir_module(c->mod_name));
        if (!m || !(m->*entry)) continue;
        rc = guarded_call(chain, &m->common, 1,
                          [&] { return (m->*entry)(so, g, rq, flags, c->mod_instance); });
        my_xlog(LOG_DBG, "%s/%d returned %d\n", m->common.name, c->mod_instance, rc);
        if (*flags & MODFLAG_STOP) return 1;
        if (rc != 0) break;
    }
    return rc;
}

}  // namespace

extern "C" int call_redir_chain(int so, struct group *g, request *rq, int *flags) {
    int local = 0;
    if (!flags) flags = &local;
    *flags = 0;
    return walk_group_redirectors("redir", &redir_module::redir, so, g, rq, flags);
}

extern "C" int call_redir_control_request_chain(int so, struct group *g, request *rq,
                                                int *flags) {
    int local = 0;
    if (!flags) flags = &local;
    *flags = 0;
    return walk_group_redirectors("redir_control_request", &redir_module::redir_control_request,
                                  so, g, rq, flags);
}

extern "C" int call_auth_chain(int so, struct group *g, request *rq, int *flags) {
    int local = 0;
    if (!flags) flags = &local;
    *flags = 0;
    int rc = 0;
    if (!g || !g->auth_mods) return rc;
    for (const l_mod_call *c = g->auth_mods->list; c; c = c->next) {
        auto *m = reinterpret_cast<auth_module *>(find_auth_module(c->mod_name));
        if (!m || !m->auth) continue;
        rc = guarded_call("auth", &m->common, 1, [&] { return m->auth(so, g, rq, flags); });
        if (rc != 0) break;
    }
    return rc;
}

extern "C" void call_err_chain(int so, const char *reason, const char *detail, int code,
                               int status, request *rq, int *flags) {
    int local = 0;
    if (!flags) flags = &local;
    *flags = 0;
    // The entry takes writable strings for its C callers; modules only read them.
    char *r = const_cast<char *>(reason);
    char *d = const_cast<char *>(detail);
    for (module_common *c = module_list(MODULE_ERR); c; c = c->next) {
        auto *m = reinterpret_cast<err_module *>(c);
        if (m->err_status) {
            guarded_call("err_status", c, 0,
                         [&] { return m->err_status(so, r, d, code, status, rq, flags); });
        } else if (m->err) {
            guarded_call("err", c, 0, [&] { return m->err(so, r, d, code, rq, flags); });
        } else {
            continue;
        }
        if (*flags & (MODFLAG_STOP | MODFLAG_ANSWERED)) break;
    }
}
