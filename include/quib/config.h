/* quib plug-in ABI: configuration settings exported to plug-ins, and the
 * records of the configured neighbour caches and storages. */
#ifndef QUIB_CONFIG_H
#define QUIB_CONFIG_H

#include "quib/export.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <stdint.h>
#include <time.h>

#include "quib/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Held for writing while the configuration is reset and read; every user of
 * settings, ACLs, groups, peers and storages holds it for reading. */
QUIB_API extern quib_rwlock_t    config_lock;

/* Copied from the configuration in force each time one is published. */
QUIB_API extern uint16_t http_port;    /* `http_port`, default 3128 */
QUIB_API extern int64_t  lo_mark_val;  /* `lo_mark`: low mark of memory use, bytes */
QUIB_API extern char    *quib_user;    /* `userid`, or NULL */

/* Access-control records a peer refers to; defined in the core. */
struct acl_access_entry;
struct dom_rule;

#define PEER_PARENT  1
#define PEER_SIBLING 2
#define PEER_DOWN    1        /* bit of peer.state */

/* One neighbour cache: one `peer` section, kept in file order in `peers`. */
struct peer {
    struct peer             *next;
    char                    *name;          /* host name as configured */
    uint16_t                 http_port;
    uint16_t                 icp_port;      /* 0: never asked */
    uint8_t                  type;          /* PEER_PARENT or PEER_SIBLING */
    struct dom_rule         *allow;         /* `allow dstdomain` rules */
    struct dom_rule         *deny;          /* `deny dstdomain` rules */
    time_t                   addr_time;
    struct sockaddr_in       icp_addr;
    int                      state;         /* PEER_DOWN bit */
    int                      queries_sent;
    int                      answers_received;
    int                      hits_received;
    int                      queries_received;
    int                      hits_sent;
    time_t                   last_query;
    time_t                   last_answer;
    char                    *my_auth;       /* Base64 of `my_auth`, or NULL */
    struct acl_access_entry *access;        /* `peer_access` entries */
    time_t                   down_since;
    int                      down_timeout;  /* seconds, default 60 */
    /* The resolved ICP address of either family (port: icp_port); icp_addr
       keeps an IPv4 one as before and is zero for an IPv6 neighbour. */
    struct sockaddr_storage  icp_ss;
};
typedef struct peer peer;

QUIB_API extern peer *peers;

#define STORAGE_CHECKED 1
#define STORAGE_READY   2
#define STORAGE_BLK_SIZE 4096
#define STORAGE_MAGIC   0xDEADFEEDu

/* Super block of a storage file (seven 32-bit words). */
struct superb {
    uint32_t magic;
    uint32_t id;
    uint32_t total;
    uint32_t free;
    uint32_t blk_size;
    uint32_t reserved;
    uint32_t total_copy;
};

/* One storage: one `storage` section, kept in file order in `storages`. */
struct storage_st {
    struct storage_st *next;
    char              *path;    /* "" when no `path` was given */
    int64_t            size;    /* bytes; -1 for `size auto` */
    int                flags;   /* STORAGE_CHECKED | STORAGE_READY */
    uint32_t           core_magic;  /* the core's own; fills padding */
    pthread_rwlock_t   lock;
    struct superb      super;
    int                fd;      /* -1 while closed */
    uint32_t          *map;
    int64_t            offset;  /* byte position of block 0 */
    int               *segmap;
};
typedef struct storage_st storage_st;

QUIB_API extern storage_st *storages;
/* The storages' one-line state ("Storages checked", ...), at most 259
 * characters and its terminator. */
QUIB_API extern char disk_state_string[260];

/* Whether the storages keep anything: the state of the storage index, which
 * every stored document needs, as of the last configuration reading (and
 * the storage check, which closes an index it cannot trust).  *text, when
 * text is given, describes it in a few words. */
#define STORAGE_INDEX_OPEN       0
#define STORAGE_INDEX_NO_MODULE  1   /* no index module is loaded */
#define STORAGE_INDEX_NO_SECTION 2   /* the index module got no section */
#define STORAGE_INDEX_FAILED     3   /* the index module opened no database */
#define STORAGE_INDEX_CLOSED     4   /* closed after the storage check failed */
QUIB_API int storage_index_state(const char **text);

#ifdef __cplusplus
}
#endif

#endif
