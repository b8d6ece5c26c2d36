/* quib plug-in ABI: buffers, header lists, queues, hash tables, text, URL and
 * time utilities, timed socket I/O and the work queue.  C linkage throughout;
 * every record here is standard-layout so plug-ins written in C can use it. */
#ifndef QUIB_UTIL_H
#define QUIB_UTIL_H

#include "quib/export.h"
#include "quib/thread_safety.h"

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- allocation ---------------------------------------------------------- */

QUIB_API void *xmalloc(int size, const char *what);
QUIB_API void  xfree(void *p);

/* ---- buff: growable byte buffer, chained for document bodies ------------- */

struct buff {
    struct buff *next;
    int          used;
    int          size;
    char        *data;     /* not zero-terminated */
};
typedef struct buff buff;

QUIB_API buff *alloc_buff(int size);
QUIB_API int   attach_data(const char *src, int len, buff *b);
/* Append to the chain whose last ("hot") buffer is *hot; a new buffer is
 * linked after it when it is full and *hot moves to it.  store_in_chain()
 * of a memory object is this on the object's hot buffer. */
QUIB_API int   store_in_hot_chain(const char *src, int size, buff **hot);
QUIB_API void  free_chain(buff *b);
QUIB_API int   chain_size(buff *b);

/* ---- av: one header line ------------------------------------------------- */

struct av {
    char      *attr;       /* "Host:" for headers read from the network */
    char      *val;
    struct av *next;
};
typedef struct av av;

QUIB_API int   put_av_pair(av **list, const char *attr, const char *val);
QUIB_API av   *lookup_av_by_attr(av *list, const char *attr);
QUIB_API char *attr_value(av *list, const char *attr);
QUIB_API void  free_av_list(av *list);

/* ---- string_list ---------------------------------------------------------- */

struct string_list {
    char               *string;
    struct string_list *next;
};
typedef struct string_list string_list;

QUIB_API string_list *add_to_string_list(string_list **list, const char *s);
QUIB_API void         free_string_list(string_list *list);

/* Reference-counted string list shared between a group and its requests. */
struct shared_string_list {
    string_list    *list;
    int             refs;
    quib_mutex_t    lock;
};
typedef struct shared_string_list shared_string_list;

QUIB_API shared_string_list *alloc_shared_string_list(string_list *list); /* takes the list */
QUIB_API shared_string_list *ref_shared_string_list(shared_string_list *l);
QUIB_API void                unref_shared_string_list(shared_string_list *l);

/* ---- list: locked FIFO of pointers ---------------------------------------- */

struct list_node {
    struct list_node *next;
    void             *item;
};

struct list {
    int               count QUIB_GUARDED_BY(lock);
    quib_mutex_t      lock;
    struct list_node *first QUIB_GUARDED_BY(lock);
    struct list_node **last QUIB_GUARDED_BY(lock);   /* &first when empty */
};
typedef struct list list;

QUIB_API int   list_init(list *l);
QUIB_API int   list_add(list *l, void *item);
QUIB_API void *list_dequeue(list *l);
QUIB_API void  list_destroy(list *l);

/* ---- dataq: bounded blocking queue of pointers ---------------------------- */

#define DATAQ_MARKER 0xabba

struct dataq {
    int             marker;
    int             capacity;
    quib_mutex_t    lock;
    pthread_cond_t  not_full;
    pthread_cond_t  not_empty;
    int             count;
    void          **ring QUIB_PT_GUARDED_BY(lock);
    int             take QUIB_GUARDED_BY(lock);
    int             put QUIB_GUARDED_BY(lock);
    int             waiting_writers QUIB_GUARDED_BY(lock);
    int             waiting_readers QUIB_GUARDED_BY(lock);
};
typedef struct dataq dataq;

QUIB_API int dataq_create(dataq *q, int capacity);
QUIB_API int dataq_destroy(dataq *q);
QUIB_API int dataq_enqueue(dataq *q, void *item);
QUIB_API int dataq_enqueue_no_wait(dataq *q, void *item);
QUIB_API int dataq_dequeue(dataq *q, void **item);
QUIB_API int dataq_dequeue_no_wait(dataq *q, void **item);

/* ---- hash: rows with their own locks, reference-counted entries ----------- */

#define HASH_VALID        0x0BBAADD0u
#define HASH_KEY_INT      0
#define HASH_KEY_STRING   1
#define HASH_ENTRY_DELETED 0x1

struct hash_entry;

struct hash_row {
    quib_mutex_t       lock;
    struct hash_entry *first QUIB_GUARDED_BY(lock);
    int                counter QUIB_GUARDED_BY(lock);
};

struct hash_entry {
    struct hash_entry *next, *prev;
    struct hash_row   *row_back_ptr;
    int                ref_count;
    uint8_t            flags;
    union {
        uint32_t int_key;
        char    *str_key;
    } key;
    void              *data;
    pthread_cond_t     cv;
};
typedef struct hash_entry hash_entry;

struct hash {
    quib_mutex_t     lock;
    uint32_t         valid;
    uint32_t         rows;
    int              key_type;
    struct hash_row *table;
};
typedef struct hash hash;

/* Keys are passed as void*: a string for HASH_KEY_STRING tables, an integer
 * cast through uintptr_t for HASH_KEY_INT tables. */
QUIB_API hash    *hash_create(unsigned rows, int key_type);
QUIB_API int      hash_put(hash *h, const void *key, void *data, hash_entry **he);
QUIB_API int      hash_get(hash *h, const void *key, hash_entry **he);
QUIB_API int      hash_release(hash *h, hash_entry *he);
QUIB_API int      hash_delete(hash *h, hash_entry *he, void (*free_data)(void *));
QUIB_API int      hash_operate(hash *h, int (*f)(hash_entry *));
QUIB_API int      hash_destroy(hash *h, void (*free_data)(void *));
QUIB_API uint32_t hash_string(const char *s);

/* ---- timed socket I/O ------------------------------------------------------ */

QUIB_API int  readt(int so, char *buf, int len, int timeout);
QUIB_API int  writet(int so, const char *buf, int len, int timeout);
QUIB_API int  writet_str(int so, const char *text);
QUIB_API int  writet_recoded(int so, const char *buf, int len, int timeout,
                    const unsigned char *table);
QUIB_API int  wait_readable(int so, int msec);
QUIB_API void my_sleep(int sec);
QUIB_API void my_msleep(int msec);

/* ---- escaping and encoding (results are xmalloc'ed, caller frees) -------- */

QUIB_API char *dehtmlize(const char *s);
QUIB_API char *url_escape(const char *s);
QUIB_API char *html_escaping(const char *s);
QUIB_API void  base64_init(void);
QUIB_API char *base64_decode(const char *s);
QUIB_API char *base64_encode(const char *s);

/* ---- dates and names ------------------------------------------------------- */

#define DAY_SUN 0x01
#define DAY_MON 0x02
#define DAY_TUE 0x04
#define DAY_WED 0x08
#define DAY_THU 0x10
#define DAY_FRI 0x20
#define DAY_SAT 0x40
#define DAY_ALL 0x7F
#define DAY_NONE 0xFF

QUIB_API int           mk1123time(time_t t, char *buf, int len);
QUIB_API int           http_date(const char *date, time_t *result);
QUIB_API time_t        tm_to_time(struct tm *tm, time_t *result);
QUIB_API unsigned char day_bit(const char *name);
QUIB_API const char   *lookup_mime_type(const char *path);

/* ---- server clock ---------------------------------------------------------- */

/* Seconds since the epoch; raised by server_time() and set every second by
 * the statistics thread (which may also set it back when the system clock
 * was).  Other threads change it: read it with
 * __atomic_load_n(&global_sec_timer, __ATOMIC_RELAXED). */
QUIB_API extern time_t global_sec_timer;
QUIB_API time_t server_time(time_t *t);

/* ---- work queue ------------------------------------------------------------ */

#define WORKQ_VALID 0x0DECCA62u

struct workq_item {
    struct workq_item *next;
    void              *data;
};

struct workq {
    quib_mutex_t       mutex;
    pthread_cond_t     cv;
    pthread_attr_t     attr;
    struct workq_item *first, *last;
    uint32_t           valid;
    int                quit;
    int                parallelism;
    int                counter;
    int                idle;
    void             (*engine)(void *);
};
typedef struct workq workq;

QUIB_API int workq_init(workq *wq, int threads, void (*engine)(void *));
QUIB_API int workq_add(workq *wq, void *data);

#ifdef __cplusplus
}
#endif

#endif
