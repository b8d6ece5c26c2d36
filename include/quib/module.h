/* quib plug-in ABI: module libraries, the records the core keeps for them,
 * the hook flag word, generated answers (output objects), charsets, module
 * sockets and the storage-index descriptor.  C linkage throughout; every
 * record is standard-layout.
 *
 * A module library exports, by these plain names:
 *   unsigned char module_type;        required, MODULE_* below
 *   char          module_name[];      optional; the core keeps 15 characters
 *   char          module_info[];      optional; the core keeps 79 characters
 * and any of the entry points whose types are the mod_*_fn / *_fn typedefs
 * below (mod_load, mod_unload, mod_config_beg, mod_config, mod_config_end,
 * mod_run, mod_tick and the entries of its type).  A missing entry is never
 * called.  Data symbols must be non-const so that they are really exported.
 * No C++ exception may leave an entry point. */
#ifndef QUIB_MODULE_H
#define QUIB_MODULE_H

#include "quib/export.h"

#include <netinet/in.h>
#include <stdint.h>

#include "quib/util.h"
#include "quib/request.h"
#include "quib/cache.h"
#include "quib/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A group of the configuration (client networks and their rules). */
struct group;

/* ---- the flag word of the hook chains ----------------------------------- */

#define MODFLAG_STOP     2   /* call no further module of this chain */
#define MODFLAG_ANSWERED 4   /* the module has written a complete answer */
#define MODFLAG_RECHECK  8   /* the module changed the request: check it again */

/* ---- module types (value of module_type) --------------------------------- */

#define MODULE_LOG       1
#define MODULE_ERR       2
#define MODULE_AUTH      3
#define MODULE_OUTPUT    4
#define MODULE_REDIR     5
#define MODULE_LISTENER  6
#define MODULE_HEADERS   7
#define MODULE_PRE_BODY  8
#define MODULE_DB_API    9
#define MODULE_TYPES     9

#define MODULE_NAME_SIZE 16   /* 15 characters and the terminator */
#define MODULE_INFO_SIZE 80   /* 79 characters and the terminator */

/* ---- output objects ------------------------------------------------------- */

/* An answer built in memory.  The first header pair is the status line
 * (attr "HTTP/1.0", val "407 Proxy Authentication Required"); every other
 * pair is a header name with its colon and its value.  Owned by whoever built
 * it, released with free_output_obj(). */
struct output_object {
    av   *headers;
    buff *body;      /* or NULL */
};
typedef struct output_object output_object;

/* ---- storage index descriptor ---------------------------------------------- */

#define DB_API_RES_OK       0   /* done */
#define DB_API_RES_ERR      1   /* error */
#define DB_API_RES_NOTFOUND 2   /* not found, or end of records */
#define DB_API_RES_EXIST    3   /* key exists */

struct db_api_arg {
    void *data;
    int   size;
    int   result;   /* DB_API_RES_* */
};
typedef struct db_api_arg db_api_arg;

/* ---- entry point types ------------------------------------------------------- */

typedef int (*mod_load_fn)(void);
typedef int (*mod_unload_fn)(void);
typedef int (*mod_config_beg_fn)(int instance);
typedef int (*mod_config_end_fn)(int instance);
typedef int (*mod_config_fn)(char *line, int instance);
typedef int (*mod_run_fn)(void);
typedef int (*mod_tick_fn)(void);

typedef int (*mod_log_fn)(int elapsed_ms, request *rq, mem_obj *obj);  /* obj may be NULL */
typedef int (*mod_reopen_fn)(void);
typedef int (*err_fn)(int so, char *reason, char *detail, int code, request *rq, int *flags);
/* Optional entry of an error module: err with the HTTP status that goes with
 * the failure (400, 502, 504, ...), or 0 when none was given and the module
 * chooses by code.  Called in place of err when the module exports it. */
typedef int (*err_status_fn)(int so, char *reason, char *detail, int code, int status,
                             request *rq, int *flags);
typedef int (*auth_fn)(int so, struct group *g, request *rq, int *flags);
typedef int (*output_fn)(int so, output_object *obj, request *rq, int *flags);
typedef int (*compare_u_agents_fn)(char *a, char *b);
typedef int (*redir_fn)(int so, struct group *g, request *rq, int *flags, int instance);
typedef int (*redir_connect_fn)(int *so, request *rq, int *flags, int instance);
typedef int (*redir_rewrite_header_fn)(char **line, request *rq, int *flags, int instance);
typedef int (*redir_control_request_fn)(int so, struct group *g, request *rq, int *flags,
                                        int instance);
typedef void (*process_call_fn)(accept_record *rec);
typedef int (*match_headers_fn)(mem_obj *obj, request *rq, int *flags);
typedef int (*pre_body_fn)(int so, mem_obj *obj, request *rq, int *flags);

typedef int   (*db_api_open_fn)(int *flags);
typedef int   (*db_api_close_fn)(void);
typedef int   (*db_api_get_fn)(db_api_arg *key, db_api_arg *data, int *flags);
typedef int   (*db_api_put_fn)(db_api_arg *key, db_api_arg *data, mem_obj *obj, int *flags);
typedef int   (*db_api_del_fn)(db_api_arg *key, int *flags);
typedef void *(*db_api_cursor_open_fn)(int kind, int *flags);
typedef int   (*db_api_cursor_get_fn)(void *cursor, db_api_arg *key, db_api_arg *data,
                                      int *flags);
typedef int   (*db_api_cursor_op_fn)(void *cursor, int *flags);  /* del, close, (un)freeze */
typedef int   (*db_api_call_fn)(int *flags);                     /* sync, attach, detach, precommit */

/* ---- module records ---------------------------------------------------------- */

/* One loaded module; allocated zeroed by the loader, never freed.  A record
 * of each type begins with this one, so a module_common pointer of a list of
 * type T may be cast to T's record. */
struct module_common {
    struct module_common *next;          /* next module of the same type */
    void                 *handle;        /* the open library */
    char                  name[MODULE_NAME_SIZE];
    mod_load_fn           mod_load;
    mod_unload_fn         mod_unload;
    mod_config_beg_fn     mod_config_beg;
    mod_config_end_fn     mod_config_end;
    mod_config_fn         mod_config;
    struct module_common *next_global;   /* next in global_mod_chain */
    int                   type;          /* MODULE_* */
    char                  info[MODULE_INFO_SIZE];
    mod_run_fn            mod_run;
    mod_tick_fn           mod_tick;
};
typedef struct module_common module_common;

struct log_module {
    module_common common;
    mod_log_fn    mod_log;
    mod_reopen_fn mod_reopen;
};

struct err_module {
    module_common common;
    err_fn        err;
    err_status_fn err_status;   /* NULL when the module has only err */
};

struct auth_module {
    module_common common;
    auth_fn       auth;
};

struct output_module {
    module_common       common;
    output_fn           output;
    compare_u_agents_fn compare_u_agents;
};

struct redir_module {
    module_common            common;
    redir_fn                 redir;
    redir_connect_fn         redir_connect;
    redir_rewrite_header_fn  redir_rewrite_header;
    redir_control_request_fn redir_control_request;
};

struct listener_module {
    module_common   common;
    process_call_fn process_call;
};

struct header_module {
    module_common    common;
    match_headers_fn match_headers;
};

struct pre_body_module {
    module_common common;
    pre_body_fn   pre_body;
};

struct db_api_module {
    module_common         common;
    db_api_open_fn        db_api_open;
    db_api_close_fn       db_api_close;
    db_api_get_fn         db_api_get;
    db_api_put_fn         db_api_put;
    db_api_del_fn         db_api_del;
    db_api_cursor_open_fn db_api_cursor_open;
    db_api_cursor_get_fn  db_api_cursor_get;
    db_api_cursor_op_fn   db_api_cursor_del;
    db_api_cursor_op_fn   db_api_cursor_close;
    db_api_call_fn        db_api_sync;
    db_api_call_fn        db_api_attach;
    db_api_call_fn        db_api_detach;
    db_api_call_fn        db_api_precommit;
    db_api_cursor_op_fn   db_api_cursor_freeze;
    db_api_cursor_op_fn   db_api_cursor_unfreeze;
};

/* Every loaded module in load order, through next_global.  Written only
 * while loading; read without locks afterwards. */
QUIB_API extern module_common *global_mod_chain;

/* Loads every library of the modules directory: "./modules" when it is a
 * directory, else "modules" beside the executable.  1 when the directory
 * cannot be listed, else 0.  Once per process, before the first reading. */
QUIB_API int load_modules(void);

/* Lookups by name (letter case ignored); NULL when not loaded.  find_module
 * searches the types in the order logger, error, authentication,
 * redirector, output, listener, headers match, pre-body, storage index. */
QUIB_API module_common *find_module(const char *name);
QUIB_API module_common *find_auth_module(const char *name);
QUIB_API module_common *find_redir_module(const char *name);

/* ---- generated answers ----------------------------------------------------------- */

/* Runs the output modules over obj, then writes its header lines, the blank
 * line and its body to so (unless a module answered).  With rq NULL no
 * output module is asked and obj is written as it is.  The caller keeps obj. */
QUIB_API void process_output_object(int so, output_object *obj, request *rq);
/* Frees every pair with its strings, the body chain and obj; NULL accepted. */
QUIB_API void free_output_obj(output_object *obj);
/* Writes "name value\r\n"; an empty name writes "\r\n".  -1 for a NULL name
 * or value, and for a name or value holding CR or LF (nothing is written);
 * else the result of the write. */
QUIB_API int  send_av_pair(int so, char *name, char *value);

/* ---- charsets ---------------------------------------------------------------------- */

struct charset {
    struct charset *next;
    char           *name;     /* owned */
    string_list    *agents;   /* User-Agent substrings selecting it; owned */
    unsigned char  *table;    /* recode table; owned */
};
typedef struct charset charset;

/* The process-wide list, built and replaced by the language module. */
QUIB_API extern charset *charsets;

/* A new zeroed charset with a copy of name, put at the head of *list; NULL
 * (nothing added) when out of memory. */
QUIB_API charset *add_new_charset(charset **list, char *name);
/* First charset named name, letter case ignored; NULL if none. */
QUIB_API charset *lookup_charset_by_name(charset *list, char *name);
/* First charset (list order) with an agent substring occurring in agent
 * (case-sensitive); NULL if none. */
QUIB_API charset *lookup_charset_by_Agent(charset *list, char *agent);
/* Frees every charset with its name, agent list and table. */
QUIB_API void     free_charsets(charset *list);

/* 1 without a language module (named "lang") or when it has no
 * compare_u_agents; otherwise that entry's result. */
QUIB_API int Compare_Agents(char *a, char *b);

/* The value of the object's first stored "X-quib-internal-rq-<name>" header
 * (name with its colon, compared ignoring case); NULL when absent.  The
 * value belongs to the object. */
QUIB_API char *fetch_internal_rq_header(mem_obj *obj, char *name);

/* ---- module sockets ------------------------------------------------------------------ */

/* One port a module asked for (filled by parse_myports). */
struct port_entry {
    uint16_t       port;
    struct in_addr in_addr;   /* 0 = any */
    int            so;        /* -1 for the server's own HTTP port */
};
typedef struct port_entry port_entry;

/* Parses a list of "port" and "host:port" words, opens (or finds, when kept
 * from an earlier cycle) a listening socket for each and registers new ones
 * with add_socket_to_listen_list (served as proxy clients).  Returns the
 * number of entries filled, at most max.  Main thread (mod_run) only. */
QUIB_API int parse_myports(char *text, port_entry *ports, int max);

/* ---- other exported helpers ------------------------------------------------------------ */

/* Version text of the regular-expression library. */
QUIB_API const char *pcre_version(void);

#ifdef __cplusplus
}
#endif

#endif
