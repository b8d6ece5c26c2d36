/*
 * Starts the background threads of the process, each detached and with a null argument. A failure
 * to create one of the first five is logged and the loop goes on, so the server may run without
 * it; the eraser comes last, and without it the process ends with status 1.
 */
#include "core/service_threads.h"

#include <cerrno>
#include <cstdlib>

#include "cache/reclaim.h"
#include "log/statistics.h"
#include "storage/storage.h"
#include "core/threads.h"
#include "log/rotate.h"
#include "quib/log.h"
#include "quib/util.h"

namespace quib {

namespace {

struct ServiceThread {
    void *(*entry)(void *);
    const char *failure;
};

}  // namespace

void start_service_threads() {
    my_xlog(LOG_SEVERE, "Starting threads\n");
    const ServiceThread threads[] = {
        {statistics_thread, "Can't create statistics thread: %m\n"},
        {garbage_collector_thread, "Can't create garbage_collector thread: %m\n"},
        {garbage_drop_thread, "Can't create garbage_drop thread: %m\n"},
        {rotate_logs_thread, "Can't create rotate_logs thread: %m\n"},
        {clean_disk_thread, "Can't create clean_disk thread: %m\n"},
    };
    for (const ServiceThread &t : threads) {
        int rc = create_detached(t.entry, nullptr);
        if (rc != 0) {
            // create_detached() returns the error number, while %m in the message takes its text
            // from errno.
            errno = rc;
            my_xlog(LOG_SEVERE, t.failure, 0);
        }
    }
    int rc = create_detached(eraser_thread, nullptr);
    if (rc != 0) {
        errno = rc;
        my_xlog(LOG_SEVERE, "Can't create eraser thread: %m\n");
        my_xlog(LOG_SEVERE, "Critical error. Some treads not created. Quib stopped.\n");
        flush_log_file(&debug_log);
        exit(1);
    }
}

}  // namespace quib
