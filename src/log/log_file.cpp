// The log-file object of the debug and access logs: an append-only file,
// optionally buffered in 16 KB buffers.  Every write to the descriptor is
// made under the object's lock: a reopen or close on reconfiguration closes
// the old descriptor, and a writer that had read it outside the lock could
// write into a closed descriptor, or into whatever file or socket was given
// the same number meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "quib/log.h"
#include "util/raii.h"
#include "util/hot_mutex.h"
#include "util/atomic_field.h"

extern "C" {
// Closed until the start-up code initialises and opens it; lines logged
// before that are formatted and dropped.
log_file debug_log = {-1, 0, PTHREAD_MUTEX_INITIALIZER, nullptr, {}};
}

namespace {

// Writes all of `len` bytes unless the file refuses; errors are not reported.
void write_all(int fd, const char *p, size_t len)
{
    while (fd >= 0 && len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Writes and frees one buffer taken off the queue.
void write_and_free(log_file *log, buff *b)
{
    if (b->used > 0) {
        quib::MutexGuard guard(log->lock);
        write_all(log->fd, b->data, static_cast<size_t>(b->used));
    }
    free_chain(b);
}

// Takes one full buffer off the queue without waiting; nothing when empty
// (or when the queue was never created).
buff *take_full(log_file *log)
{
    // Every line comes here: most find nothing, and need not take the
    // queue's lock to see it.
    if (quib::load_relaxed(log->full.count) <= 0) return nullptr;
    void *item = nullptr;
    if (dataq_dequeue_no_wait(&log->full, &item) != 0) return nullptr;
    return static_cast<buff *>(item);
}

}  // namespace

extern "C" void init_log_file(log_file *log)
{
    if (!log) return;
    log->fd = -1;
    log->buffered = 0;
    log->current = nullptr;
    quib::init_hot_mutex(&log->lock);
    quib::name_lock(&log->lock, quib::LockRank::log_file);
    dataq_create(&log->full, LOG_FILE_QUEUE_LEN);
}

extern "C" int open_log_file(log_file *log, const char *path, int buffered)
{
    if (!log) return 0;
    quib::MutexGuard guard(log->lock);
    if (log->fd >= 0) ::close(log->fd);
    int fd = path ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660) : -1;
    quib::store_relaxed(log->fd, fd);
    if (buffered) {
        if (!log->current) log->current = alloc_buff(LOG_FILE_BUFSIZE);
    } else if (log->current) {
        // Lines still waiting in the buffer go out before the mode changes.
        write_all(fd, log->current->data, static_cast<size_t>(log->current->used));
        free_chain(log->current);
        log->current = nullptr;
    }
    log->buffered = buffered ? 1 : 0;
    return 0;
}

extern "C" void write_log_file(const char *text, log_file *log)
{
    if (!text || !log) return;
    size_t len = strlen(text);
    if (len == 0) return;

    quib::MutexGuard guard(log->lock);
    if (!log->buffered || !log->current) {
        // One write call per line, so lines of different threads never mix.
        write_all(log->fd, text, len);
        return;
    }
    if (len > static_cast<size_t>(INT32_MAX - LOG_FILE_BUFSIZE)) return;
    int n = static_cast<int>(len);
    buff *full = nullptr;
    buff *cur = log->current;
    if (cur->used + n >= cur->size) {
        buff *fresh = alloc_buff(std::max(n, LOG_FILE_BUFSIZE));
        if (!fresh) return;                     // no memory: the text is lost
        full = cur;
        log->current = cur = fresh;
    }
    attach_data(text, n, cur);
    guard.unlock();
    if (full && dataq_enqueue(&log->full, full) != 0) {
        // The queue is unusable: write the buffer ourselves rather than lose it.
        write_and_free(log, full);
    }
}

extern "C" void flush_some_log_file(log_file *log)
{
    if (!log) return;
    for (int i = 0; i < 5; ++i) {
        buff *b = take_full(log);
        if (!b) return;
        write_and_free(log, b);
    }
}

extern "C" void flush_log_file(log_file *log)
{
    if (!log) return;
    while (buff *b = take_full(log)) write_and_free(log, b);
    quib::MutexGuard guard(log->lock);
    if (log->current && log->current->used > 0) {
        write_all(log->fd, log->current->data, static_cast<size_t>(log->current->used));
        log->current->used = 0;
    }
}

extern "C" void close_log_file(log_file *log)
{
    if (!log) return;
    flush_log_file(log);
    quib::MutexGuard guard(log->lock);
    if (log->fd >= 0) ::close(log->fd);
    quib::store_relaxed(log->fd, -1);
    if (log->current) free_chain(log->current);
    log->current = nullptr;
}
