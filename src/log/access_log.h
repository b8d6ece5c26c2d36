// The access log: one line per served or refused request.
#pragma once

#include <time.h>

#include <string>

#include "quib/log.h"
#include "quib/request.h"

struct mem_obj;

extern "C" {

// The access log object (the configuration's accesslog); closed until
// open_access_log().
extern log_file access_log;

// Hands the request to the logging modules, then appends its line.  obj may
// be absent; nothing happens without rq.
void log_access(int elapsed_ms, request *rq, struct mem_obj *obj);

// Initialises the object once; the start-up code calls it before any thread
// that may log or rotate exists (the other entries call it too, for users
// that start without it).
void init_access_log(void);

// Opened and closed by the configuration cycle.
void open_access_log(const char *path, int buffered);
void close_access_log(void);

}  // extern "C"

namespace quib {

// The line for rq as it is written to the access log, "\n" included.
// obj_headers are the served object's parsed headers, or nullptr; the time
// stamp is stamp seconds and stamp_ms milliseconds.
std::string format_access_line(time_t stamp, int elapsed_ms, const request &rq,
                               const av *obj_headers, int stamp_ms = 0);

}  // namespace quib
