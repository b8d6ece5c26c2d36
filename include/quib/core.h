/* quib plug-in ABI: the server core: start-up, main loop, flags and process-wide variables. */
#ifndef QUIB_CORE_H
#define QUIB_CORE_H

#include "quib/export.h"

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "quib/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the entry ------------------------------------------------------------ */

/* The whole server's main program; the launcher exits with its result. */
QUIB_API int quib_main(int argc, char **argv);

/* ---- request flags of the main loop --------------------------------------- */

/* Set to 1 to ask the main loop to reconfigure (huped), shut down (killed) or
 * rotate the logs (logrotate).  Plain ints so C plug-ins can store into
 * them; whoever sets one from outside the main thread calls wake_main_loop()
 * afterwards so the request takes effect at once. */
QUIB_API extern int huped;
QUIB_API extern int killed;
QUIB_API extern int logrotate;

/* Wakes the main loop's wait.  Safe from any thread and from signal handlers. */
QUIB_API void wake_main_loop(void);

/* Reconfigurations refused so far (the file was broken, missing or empty:
 * the configuration in force stays), and the reading's complaint of the
 * latest one, copied into buf (cut to size, always terminated; buf may be
 * null).  A control plug-in compares the count before and after it asks. */
QUIB_API unsigned long config_refusals(char *buf, size_t size);

/* ---- process-wide state --------------------------------------------------- */

/* "1.5.24" once the first main loop is about to start; empty before. */
QUIB_API extern const char *version;
/* When the statistics thread started. */
QUIB_API extern time_t start_time;
/* Upper bound of the client worker pool (-W); 0 without a pool. */
QUIB_API extern int max_workers;
/* The client worker pool; valid only when the pool is enabled (-w/-W). */
QUIB_API extern workq wq;
/* Current client sessions; changed atomically (read it with
 * __atomic_load_n).  clients_lock is kept for plug-ins that take it. */
QUIB_API extern int             clients_number;
QUIB_API extern quib_mutex_t    clients_lock;
/* -s: skip the storage integrity check at start. */
QUIB_API extern int skip_check;

QUIB_API void increment_clients(void);
QUIB_API void decrement_clients(void);

/* ---- accepted connections ------------------------------------------------- */

#define ACCEPT_KIND_HTTP   1   /* client of the HTTP port */
#define ACCEPT_KIND_MODULE 2   /* connection of a module socket */

struct accept_record;
typedef void (*accept_handler)(struct accept_record *);

/* Handed to the session or module handler, which owns it and frees it with
 * xfree(). */
struct accept_record {
    int                client_so;
    accept_handler     handler;
    int                kind;        /* ACCEPT_KIND_* */
    int                listen_so;   /* -1 for the HTTP port */
    struct sockaddr_in client_sa;   /* an IPv4 client (family 0 for an IPv6 one) */
    struct sockaddr_in6 client_sa6; /* an IPv6 client; family 0 for an IPv4 one */
    uint32_t           core_magic;  /* the core's own; fills the tail padding */
};
typedef struct accept_record accept_record;

/* The HTTP client session. */
QUIB_API void run_client(accept_record *rec);

/* Serves one connection of a module socket on its own thread or in the pool.
 * Returns 0, or -1 when it could not be handed on (the socket is closed). */
QUIB_API int run_module(int so, accept_handler handler, int listen_so, const struct sockaddr_in *sa);

/* ---- listening sockets of modules ----------------------------------------- */

#define LISTEN_NO_ACCEPT    1  /* handler gets the listening socket itself */
#define LISTEN_IN_MAIN_LOOP 2  /* handler runs in the main loop's thread */

struct listen_so_list {
    int                    so;
    uint16_t               port;      /* 0 when no TCP port (a local socket) */
    struct in_addr         addr;      /* 0 = any */
    accept_handler         handler;   /* NULL: serve as an HTTP client */
    struct listen_so_list *next;
    int                    accepted;
    int                    flags;     /* LISTEN_* */
};
typedef struct listen_so_list listen_so_list;

QUIB_API extern listen_so_list *listen_so_list_head;

/* Appends a module socket (addr NULL = any).  0 on success, 1 when the entry
 * cannot be allocated.  Main thread only (mod_run). */
QUIB_API int add_socket_to_listen_list(int so, uint16_t port, struct in_addr *addr, int flags,
                              accept_handler handler);

/* ---- statistics record ---------------------------------------------------- */

/* The counters (clients, requests, hits, icp_*, drops*) are changed with
 * atomic operations, not under lock: read them with __atomic_load_n.  The
 * mutex guards the minute times and the peaks. */
struct quib_stat_rec {
    quib_mutex_t    lock;
    int      clients;
    int      requests;
    int      hits;
    int      icp_requests;
    int      requests_min;
    int      hits_min;
    int      requests_last_min;
    int      hits_last_min;
    int      free_space;
    int      icp_min;
    int      icp_last_min;
    uint32_t peak_requests_min;
    uint32_t peak_icp_min;
    uint32_t peak_clients;
    time_t   minute_start;
    time_t   last_minute_start;
    int      drops_min;   /* connections dropped by start_red this minute */
    int      drops;       /* ... since start */
};
QUIB_API extern struct quib_stat_rec quib_stat;

#ifdef __cplusplus
}
#endif

#endif
