/* quib plug-in ABI: parsed URLs and client requests. */
#ifndef QUIB_REQUEST_H
#define QUIB_REQUEST_H

#include "quib/export.h"

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#include "quib/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- url ----------------------------------------------------------------- */

/* A parsed URL.  Owned by its container; free_url() frees the strings. */
struct url {
    char    *proto;     /* scheme as written; "http" for a path-only request line */
    char    *host;      /* lower-cased; absent for a path-only request line */
    uint16_t port;
    char    *path;      /* from the first "/" after the authority, query included */
    char    *httpv;     /* version text of the request line; absent for CONNECT */
    char    *login;     /* "user" of "user[:password]@" */
    char    *password;
};
typedef struct url url;

/* ---- method codes ---------------------------------------------------------- */

#define METH_GET          0
#define METH_HEAD         1
#define METH_POST         2
#define METH_PUT          3
#define METH_CONNECT      4
#define METH_TRACE        5
#define METH_PROPFIND     6
#define METH_PROPPATCH    7
#define METH_DELETE       8
#define METH_MKCOL        9
#define METH_COPY         10
#define METH_MOVE         11
#define METH_LOCK         12
#define METH_UNLOCK       13
#define METH_PURGE        14
#define METH_OPTIONS      15
#define METH_PURGE_SITE   16
#define METH_PURGE_SITE_R 17
#define METH_PATCH        18

/* Code of a method word (matched ignoring case), or -1. */
QUIB_API int         method_code(const char *word);
/* Canonical upper-case word of a method code, or NULL. */
QUIB_API const char *method_word(int code);

/* ---- request flags --------------------------------------------------------- */

#define RQ_HAS_CONTENT_LEN       0x1u
#define RQ_HAS_IF_MOD_SINCE      0x2u
#define RQ_HAS_NO_STORE          0x4u
#define RQ_HAS_NO_CACHE          0x8u
#define RQ_HAS_MAX_AGE           0x10u
#define RQ_HAS_MAX_STALE         0x20u
#define RQ_HAS_MIN_FRESH         0x40u
#define RQ_HAS_NO_TRANSFORM      0x80u
#define RQ_HAS_ONLY_IF_CACHED    0x100u
#define RQ_HAS_AUTHORIZATION     0x200u
#define RQ_HAS_CLOSE_CONNECTION  0x800u
#define RQ_HAS_BANDWIDTH         0x1000u
#define RQ_HAS_HOST              0x20000u
#define RQ_HAS_RANGE             0x40000u
#define RQ_HAS_IP_BANDWIDTH      0x80000u
#define RQ_HAS_CHUNKED_BODY      0x100000u  /* "Transfer-Encoding: chunked"; the body
                                              * reader turns it into a length */

/* request.proto */
#define RQ_PROTO_HTTP  0
#define RQ_PROTO_FTP   1
#define RQ_PROTO_OTHER 2

/* ---- request ---------------------------------------------------------------- */

/* Records of later subsystems a request refers to. */
struct ip_hash_entry;     /* per-client-address record (statistics) */
struct l_mod_call_list;   /* a group's reference-counted redirector list */

/* Copy of the refresh_pattern entry that matched the request's URL. */
struct refresh_rule {
    int min;              /* minimum lifetime, seconds */
    int lmt;              /* last-modified factor, percent */
    int max;              /* maximum lifetime, seconds */
    int valid;            /* 1 once a pattern matched and was copied */
};

/* State of chunked output towards the client; chunk_line is xmalloc'ed. */
struct chunk_state {
    char *chunk_line;
    int   chunk_line_len;
    int   chunk_left;
};

/* One client request.  Created zeroed by the session, released with
 * free_request(); every char* is xmalloc'ed and owned by the request. */
struct request {
    struct sockaddr_in   client_sa;
    struct sockaddr_in   my_sa;
    time_t               request_time;
    int                  headers_done;
    int                  http_major, http_minor;
    int                  meth;
    char                *method;
    struct url           url;
    uint8_t              proto;
    int                  headers_off;
    uint32_t             flags;
    int                  content_length;
    int                  leave_to_read;
    /* The core's own: set on the requests the session hands between its
     * threads (it fills padding, so no other field moved). */
    uint32_t             core_magic;
    time_t               if_modified_since;
    int                  max_age, max_stale, min_fresh;
    av                  *av_pairs;
    buff                *data;
    struct l_mod_call_list *redir_mods;    /* a reference: released by free_request */
    struct refresh_rule  refresh_pattern;
    char                *orig_host;
    char                 charset[32];
    unsigned char       *recode_to_server; /* 128-byte tables, xmalloc'ed; unused */
    unsigned char       *recode_to_client;
    char                *matched_acl;
    int                  listen_so;
    char                *source;
    char                *tag;
    char                *hierarchy;
    char                *ftp_data;
    int                  code;
    int                  received;
    char                *user;
    char                *orig_path;
    int                  range_from, range_to;
    char                *peer_auth;
    int                  sess_bw;
    int                  ip_bw;
    int                  bw_second, bw_bytes;
    int                  client_so;
    struct sockaddr_in   conn_from_sa;
    struct request      *hash_next, *hash_prev;
    int                  doc_size, doc_received;
    int                  sent;
    struct ip_hash_entry *ip_entry;
    struct chunk_state   chunk_state;
    struct sockaddr_in   dst_sa;
    /* Added behind the fields above so that their offsets stay: an IPv6
     * client's address (client_sa is then all zero), family 0 otherwise. */
    struct sockaddr_in6  client_sa6;
    /* The destination's IPv6 address when it has no IPv4 one (for dst_ip). */
    struct sockaddr_in6  dst_sa6;
    /* A suffix range ("Range: bytes=-N", range_from/range_to untouched): N;
     * 0 otherwise.  range_ignored is set for a Range value the cache does
     * not serve (malformed, or a list of ranges): the whole document goes
     * out, as RFC 9110 allows. */
    int                  range_suffix;
    int                  range_ignored;
    /* A CONNECT tunnel's bytes from the client to the server (`sent` and
     * `received` count those from the server); 0 for other requests. */
    long long            tunnel_up;
    /* The status of the answer written to the client when the request's
     * code does not tell it (a partial answer from the cache, an error or
     * refusal page, a generated answer): the access log shows this one.
     * 0 until such an answer was written. */
    int                  sent_status;
};
typedef struct request request;

/* ---- parsing ------------------------------------------------------------------ */

/* Incremental parse of [start, end) (zero-terminated at end); *checked is the
 * offset consumed so far (0 before the request line).  0: go on (complete
 * once rq->headers_done is 1); -1: bad request. */
QUIB_API int check_headers(request *rq, char *start, char *end, int *checked, int client_so);
QUIB_API int parse_http_request(char *line, request *rq, int client_so);
/* With client_so > 0 some failures answer the client with the bad-request page. */
QUIB_API int parse_url(char *src, char *httpv, url *u, int client_so);
QUIB_API int parse_connect_url(char *src, char *httpv, url *u, int client_so);
/* For URLs produced by modules: never answers a client; default http port 0. */
QUIB_API int parse_raw_url(char *src, url *u);
QUIB_API int add_request_av(char *line, request *rq);

QUIB_API void free_url(url *u);
QUIB_API void free_request(request *rq);

#ifdef __cplusplus
}
#endif

#endif
