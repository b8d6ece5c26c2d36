// The core's calls into the loaded modules: loading, the lifecycle calls and
// every hook chain.  Callers include this header; the definitions are in
// src/modules/.  Each chain walks its modules in order and skips a module
// without the entry; "flags" is the chain's flag word (MODFLAG_*), which the
// chain clears before the first call whenever it is given.
#pragma once

#include "log/log_deps.h"
#include "quib/module.h"

extern "C" {

// ---- loading and lifecycle -------------------------------------------------

// load_modules (quib/module.h) loads the plug-ins, once per process.
// mod_run of every module (global_mod_chain order), after each reading.
void call_mod_run_chain(void);
// mod_reopen of every logger (log rotation).
void call_mod_reopen_chain(void);
// mod_tick and mod_log chains: declared in log/log_deps.h.

// ---- client session (no lock held; the request pins its configuration) ------

// The group's redirectors (g->redir_mods, by name and instance): non-zero
// when one refused the request (it has answered the client, or stopped the
// chain); flags may gain MODFLAG_ANSWERED or MODFLAG_RECHECK.
int call_redir_chain(int so, struct group *g, request *rq, int *flags);
// The same walk over redir_control_request, for PURGE_SITE and PURGE_SITE_R.
int call_redir_control_request_chain(int so, struct group *g, request *rq, int *flags);
// The group's authentication modules (g->auth_mods): 1 means denied (the
// session answers unless MODFLAG_ANSWERED); MODFLAG_RECHECK: check again.
int call_auth_chain(int so, struct group *g, request *rq, int *flags);
// Every error module, from say_error_page before it writes its own page;
// ends after a module set MODFLAG_STOP or MODFLAG_ANSWERED.  With
// MODFLAG_ANSWERED set afterwards the core writes nothing.  status is the
// answer's HTTP status (0: the module's choice by code); modules with only
// the err entry never see it.
void call_err_chain(int so, const char *reason, const char *detail, int code, int status,
                    request *rq, int *flags);

// ---- loading and serving documents -------------------------------------------

// The request's redirectors (rq->redir_mods) may connect to the upstream
// themselves: *so is set to -1 first and holds their socket afterwards, or
// -1 when the core must connect.  1 when a module stopped or answered.
int call_redir_connect_chain(int *so, request *rq, int *flags);
// Each response header line after the status line; a module may replace
// *line by a new xmalloc'ed string.  The caller keeps and frees the line it
// passed and the final replacement (the chain frees replacements that a
// later module replaced again).  flags may be NULL.
int call_redir_rewrite_header_chain(char **line, request *rq, int *flags);
// Headers-match modules: 0 when the cached obj fits rq (also with no
// module); non-zero when it does not.  flags may be NULL.
int call_match_headers_chain(mem_obj *obj, request *rq, int *flags);
// Pre-body modules, after the response headers went to the client and
// before the body.  flags may be NULL.  The result is not used by callers.
int call_pre_body_chain(int so, mem_obj *obj, request *rq, int *flags);

// ---- storage index (type 9 modules) -------------------------------------------
// Each walks the index modules in load order; a module answers by setting
// MODFLAG_STOP.  Results as the index module's contract says.

// The storage index as the server opens, closes and syncs it at start-up
// and shutdown: open_storage_index is 1 when an index module opened it.
int   open_storage_index(void);
void  close_storage_index(void);
void  sync_and_close_storage_index(void);

int   db_mod_open(void);                  // 1 when a module opened the index
void  db_mod_close(void);
int   db_mod_get(db_api_arg *key, db_api_arg *data);            // data->result
int   db_mod_put(db_api_arg *key, db_api_arg *data, mem_obj *obj);
int   db_mod_del(db_api_arg *key);                              // 2: nobody answered
void *db_mod_cursor_open(int kind);
int   db_mod_cursor_get(void *cursor, db_api_arg *key, db_api_arg *data);
int   db_mod_cursor_del(void *cursor);    // 0 when answered, else 1
int   db_mod_cursor_close(void *cursor);
int   db_mod_cursor_freeze(void *cursor);
int   db_mod_cursor_unfreeze(void *cursor);
int   db_mod_sync(void);
int   db_mod_attach(void);
int   db_mod_detach(void);

}  // extern "C"
