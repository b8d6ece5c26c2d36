/* quib plug-in ABI: the debug log, verbosity classes and log-file objects. */
#ifndef QUIB_LOG_H
#define QUIB_LOG_H

#include "quib/export.h"

#include <stdint.h>
#include "quib/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each class is a separate bit, so classes can be ORed into one mask; a new class needs an unused
   bit, such as 0x0040. */
#define LOG_STOR   0x0001
#define LOG_FTP    0x0002
#define LOG_HTTP   0x0004
#define LOG_DNS    0x0008
#define LOG_DBG    0x0010
#define LOG_PRINT  0x0020
#define LOG_INFO   0x1000
#define LOG_NOTICE 0x2000
#define LOG_SEVERE 0x4000
#define LOG_CACHE  0x8000

/* 0x4000 + 0x2000 + 0x0020, that is LOG_SEVERE, LOG_NOTICE and LOG_PRINT; LOG_INFO and LOG_DBG are
   left out. */
#define DEFAULT_VERBOSITY 0x6020u

QUIB_API extern uint32_t verbosity_level;
/* Set by -v: verb_printf() prints only when this is non-zero. */
QUIB_API extern int verbose_startup;

/* The compiler checks the arguments from the third on against format; pass variable text through
   "%s", since a percent sign in format starts a conversion. */
QUIB_API void  my_xlog(int cls, const char *format, ...) __attribute__((format(printf, 2, 3)));
QUIB_API void  verb_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
QUIB_API char *STRERROR_R(int err, char *buf, int len);

#define LOG_FILE_BUFSIZE   16384
#define LOG_FILE_QUEUE_LEN 128

/* The mutex and the queue are held by value, so use an initialised record in place and never copy
   it. Plug-ins compile this layout in, so changing a field means rebuilding them. */
struct log_file {
    int             fd;
    int             buffered;
    quib_mutex_t    lock;
    buff           *current;
    dataq           full;
};
typedef struct log_file log_file;

/* The debug log (the configuration's logfile). */
QUIB_API extern log_file debug_log;

QUIB_API void init_log_file(log_file *log);
QUIB_API int  open_log_file(log_file *log, const char *path, int buffered);
QUIB_API void write_log_file(const char *text, log_file *log);
QUIB_API void flush_some_log_file(log_file *log);
QUIB_API void flush_log_file(log_file *log);
QUIB_API void close_log_file(log_file *log);

#ifdef __cplusplus
}
#endif

#endif
