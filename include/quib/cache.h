/* quib plug-in ABI: memory objects, the URL table, and the response-header
 * and freshness helpers of the caching engine.  C linkage throughout. */
#ifndef QUIB_CACHE_H
#define QUIB_CACHE_H

#include "quib/export.h"

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "quib/util.h"
#include "quib/request.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where a stored copy lives; defined by the storage code. */
struct disk_ref;

struct mem_obj;
struct mapped_body;

/* ---- URL table ------------------------------------------------------------ */

#define URL_TABLE_ROWS 1024

/* `first` must stay the first member: an object's `prev` may point at its
 * row, and unlinking treats the row like an object whose `next` is `first`. */
struct url_row {
    struct mem_obj *first QUIB_GUARDED_BY(lock);
    quib_mutex_t    lock;       /* the list and every object's membership */
    int             size QUIB_GUARDED_BY(size_lock); /* sum of resident_size of the row's objects */
    quib_mutex_t    size_lock;
};
typedef struct url_row url_row;

QUIB_API extern url_row url_table[URL_TABLE_ROWS];
/* Live memory objects; changed with atomic operations. */
QUIB_API extern int     obj_number;

QUIB_API int  url_hash(const url *u);
QUIB_API void increase_hash_size(url_row *row, int size);
QUIB_API void decrease_hash_size(url_row *row, int size);

/* ---- mem_obj ---------------------------------------------------------------- */

#define OBJ_DEAD              0x1u
#define OBJ_ON_DISK           0x2u
#define OBJ_HAS_EXPIRES       0x4u
#define OBJ_NEW               0x8u
#define OBJ_NO_CACHE          0x10u
#define OBJ_HAS_MAX_AGE       0x20u
#define OBJ_MUST_REVALIDATE   0x40u
#define OBJ_PROXY_REVALIDATE  0x80u
#define OBJ_HAS_LAST_MODIFIED 0x100u
#define OBJ_RELAY_ONLY        0x200u
#define OBJ_KEEP_ALIVE        0x400u
#define OBJ_HEADER_REWRITTEN  0x800u
#define OBJ_EXPIRY_COMPUTED   0x1000u
/* Stored, but revalidated before every use (response no-cache). */
#define OBJ_ALWAYS_REVALIDATE 0x2000u
/* max_age holds the s-maxage, which a shared cache prefers. */
#define OBJ_HAS_S_MAXAGE      0x4000u

#define STATE_WAITING 0
#define STATE_HEADERS 2
#define STATE_READY   3

struct obj_times {
    time_t date;
    time_t expires;
    time_t age;
    time_t max_age;
    time_t last_modified;
};

/* One document in memory.  `flags` is changed by several threads: the core
 * sets and clears its bits with atomic read-modify-write operations. */
struct mem_obj {
    struct mem_obj  *next;
    struct mem_obj  *prev;          /* previous object, or the row */
    url_row         *row;           /* none after detach_from_table */
    quib_mutex_t     lock;          /* refs, readers, writers */
    int              refs QUIB_GUARDED_BY(lock);
    int              readers QUIB_GUARDED_BY(lock);
    int              writers QUIB_GUARDED_BY(lock);
    int              decided QUIB_GUARDED_BY(decision_lock);
    quib_mutex_t     decision_lock;
    pthread_cond_t   decision_cond;
    struct mem_obj  *child QUIB_GUARDED_BY(decision_lock); /* newer copy; one reference held */
    url              url;           /* login and password are not copied */
    int              http_major, http_minor;
    int              state QUIB_GUARDED_BY(state_lock);
    uint32_t         flags;
    quib_mutex_t     state_lock;
    pthread_cond_t   state_cond;
    int              size;          /* header block + body as received */
    int              content_length;
    int              decoded_length;
    int              decoded_running;
    int              resident_size;
    buff            *container;     /* first buffer: exactly the header block */
    buff            *hot;           /* last buffer of the chain */
    int              status_code;
    time_t           request_time;
    time_t           response_time;
    struct obj_times times;
    uint8_t          ftp_document;
    /* The core's own: says the record is a live object (it fills padding,
     * so no other field moved).  Plug-ins leave it alone. */
    uint32_t         core_magic;
    av              *headers;       /* first pair: the status line */
    struct disk_ref *disk_ref;
    int              header_len;    /* without the terminating blank line */
    int              eoh_len;       /* 2, 3 or 4 */
    time_t           created;
    time_t           last_access;
    int              accesses;
    int              rate;
    /* Seconds a stale copy may still be served while it is revalidated
     * (stale-while-revalidate) or when the origin fails (stale-if-error);
     * 0: not at all. */
    int              stale_while_revalidate;
    int              stale_if_error;
    /* The core's own: the file-backed area that holds the body when it was
     * declared large enough (hits then leave with sendfile).  Its buffer in
     * the chain reads like any other; plug-ins leave this pointer alone. */
    struct mapped_body *mapped_body;
    /* The core's own: the row's index (its bucket chain and the hash of the
     * URL it is filed under).  Plug-ins leave these alone. */
    struct mem_obj  *bucket_next;
    uint64_t         url_key;
};
typedef struct mem_obj mem_obj;

/* locate_in_mem flags */
#define LOCATE_CREATE      0x1
#define LOCATE_TAKE_REF    0x2
#define LOCATE_NEW_ONLY    0x4
#define LOCATE_MEMORY_ONLY 0x8
#define LOCATE_READY_ONLY  0x10
#define LOCATE_ANY_VARIANT 0x20

QUIB_API mem_obj *locate_in_mem(url *u, int flags, int *new_object, request *rq);
QUIB_API void     leave_obj(mem_obj *obj);
QUIB_API void     release_obj(mem_obj *obj);
QUIB_API void     destroy_obj(mem_obj *obj);
QUIB_API void     detach_from_table(mem_obj *obj);
QUIB_API void     change_state(mem_obj *obj, int state);
QUIB_API int      insert_header_to_obj(const char *attr, const char *val, mem_obj *obj);
QUIB_API int      store_in_chain(const char *src, int size, mem_obj *obj);
/* The object's parsed header list (the access log reads it). */
QUIB_API av      *mem_obj_headers(mem_obj *obj);
/* Memory charged for the object: record, buffers and header pairs. */
QUIB_API int      calculate_resident_size(mem_obj *obj);
/* One memory reclamation pass: above lo_mark_val unused documents are
 * written to a storage, above the memory limit they are dropped. */
QUIB_API void     flush_mem_cache(void);

/* Index key of a stored copy (xmalloc'ed, caller frees): "%s%s:%d" (host,
 * path, port), or "%s://%s%s:%d" with the scheme for FTP documents.
 * url_storage_key() uses the short form exactly when the scheme is "http";
 * obj_storage_key() by the object's ftp_document mark. */
QUIB_API char    *url_storage_key(const url *u);
QUIB_API char    *obj_storage_key(const mem_obj *obj);

/* ---- response headers ------------------------------------------------------ */

#define ANSWER_HEADERS_DONE 0x1
/* Set by whoever parses a block read back from a storage: only then are the
 * internal header lines (INTERNAL_HEADER_PREFIX) taken; from the network
 * they are dropped, so an origin cannot forge the cache's own bookkeeping. */
#define ANSWER_FROM_STORAGE 0x2

/* One response header block being parsed; zeroed before the first call. */
struct server_answer {
    uint8_t  state;                 /* ANSWER_HEADERS_DONE, ANSWER_FROM_STORAGE */
    uint32_t flags;                 /* OBJ_* found in the headers */
    int      content_length;
    int      internal_content_length;
    int      checked;               /* offset of the next line to parse */
    int      status;
    time_t   date;
    time_t   expires;
    int      age;
    int      max_age;
    time_t   last_modified;
    time_t   response_time;
    time_t   request_time;
    int      http_major, http_minor;
    int      stale_while_revalidate;    /* as in mem_obj */
    int      stale_if_error;
};
typedef struct server_answer server_answer;

/* Largest header block accepted, bytes. */
#define MAX_SERVER_HEADER_BLOCK 32768
/* Prefix of the header lines the cache keeps for itself. */
#define INTERNAL_HEADER_PREFIX "X-quib-internal"
#define INTERNAL_RQ_PREFIX     "X-quib-internal-rq-"

QUIB_API int  check_server_headers(server_answer *a, mem_obj *obj, buff *b, request *rq);
QUIB_API void analyze_header(char *line, server_answer *a);
QUIB_API int  add_header_av(char *line, mem_obj *obj);
QUIB_API void set_expiry(request *rq, mem_obj *obj);
QUIB_API int  freshness_lifetime(mem_obj *obj);
QUIB_API int  current_obj_age(mem_obj *obj);

#define DOWNGRADE_VERSION 0x1
#define DOWNGRADE_CHUNKED 0x2
QUIB_API int  downgrade(request *rq, mem_obj *obj);
QUIB_API int  is_chunked(mem_obj *obj);
QUIB_API void process_vary_headers(mem_obj *obj, request *rq);
/* 1 when every request header the object's Vary lists has the value the
 * object recorded for it (absent only matching absent; "*" matches
 * nothing), leaving out the names for which has_rule (when given) answers
 * non-zero: a headers-match plug-in compares those itself. */
QUIB_API int  vary_fits(mem_obj *obj, request *rq, int (*has_rule)(const char *name, void *ctx), void *ctx);
QUIB_API int  is_internal_header(av *a);
QUIB_API int  header_is(av *a, const char *name);

#ifdef __cplusplus
}
#endif

#endif
