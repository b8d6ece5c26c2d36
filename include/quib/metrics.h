/* quib plug-in ABI: counters for monitoring that the statistics record does
 * not hold: requests and bytes by access-log tag, and the client groups'
 * totals. */
#ifndef QUIB_METRICS_H
#define QUIB_METRICS_H

#include <stdint.h>

#include "quib/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Requests that ended with one access-log tag, and the bytes sent to and
 * received from their clients, since start.  Tags outside the known set
 * are counted under "OTHER". */
struct quib_tag_count {
    const char        *tag;
    unsigned long long requests;
    unsigned long long sent_bytes;
    unsigned long long received_bytes;
};

/* Fills at most max entries (every known tag, in a fixed order); returns
 * how many.  Lock-free; the figures of one entry may be a request apart. */
QUIB_API int quib_access_counts(struct quib_tag_count *out, int max);

/* Calls visit for every configured client group with its totals of
 * requests and bytes sent (closed seconds), under config_lock for reading.
 * The name is valid during the call only. */
typedef void (*quib_group_visitor)(const char *name, long long requests, long long sent_bytes,
                                   void *arg);
QUIB_API void quib_visit_group_totals(quib_group_visitor visit, void *arg);

/* The marks the memory cache and the storages are kept between, as the
 * configuration in force sets them. */
struct quib_cache_marks {
    int64_t mem_max;        /* bytes: documents are dropped above it */
    int64_t lo_mark;        /* bytes: reclamation stops below it */
    int64_t hi_mark;        /* bytes: reclamation starts above it */
    int     disk_low_free;  /* percent of a storage: cleanup starts below it */
    int     disk_ok_free;   /* percent of a storage: cleanup stops above it */
};
QUIB_API void quib_get_cache_marks(struct quib_cache_marks *out);

#ifdef __cplusplus
}
#endif

#endif
