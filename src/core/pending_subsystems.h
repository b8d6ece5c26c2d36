// Calls of the core into subsystems that are not part of the server yet.
// Each is defined in pending_subsystems.cpp as a do-nothing; the subsystem
// that provides the real one deletes the stand-in there.
#pragma once

#include <netinet/in.h>

// Module loading, the lifecycle chains and the storage-index calls.
#include "modules/hooks.h"

// An ICP datagram handed from the main loop to the ICP work queue, whose
// handler owns and frees it (xfree of buf and of the job).
struct icp_job {
    struct sockaddr_in sa;
    struct sockaddr_in6 sa6;  // an IPv6 sender (family 0 for an IPv4 one)
    int                icp_so;
    char              *buf;   // ICP_JOB_BUF_SIZE bytes
    int                len;
};
inline constexpr int ICP_MAX_DATAGRAM = 16384;
inline constexpr int ICP_JOB_BUF_SIZE = ICP_MAX_DATAGRAM + 1;

extern "C" {
// Tables of their owners, initialised once before the first cycle.
void init_url_table(void);
void init_rq_hash(void);
void init_client_address_table(void);
void init_dns_cache(void);
void init_icp_query_table(void);


void do_format_storages(void);
void *prep_storages(void *);
int  open_storage_index(void);   // 1 when an index module opened it (modules/db_calls.cpp)
void close_storage_index(void);
void sync_and_close_storage_index(void);
void close_storage_file(struct storage_st *s);  // super block, block map, file

void flush_mem_cache(void);

void icp_job_handler(void *job);

void *statistics_thread(void *);
void *garbage_collector_thread(void *);
void *garbage_drop_thread(void *);
void *clean_disk_thread(void *);
void *eraser_thread(void *);
}
