// The access log: one line per served or refused request.
#pragma once

#include <time.h>

#include <string>
#include <string_view>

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

// One answered ICP query as an access-log line: the answer ("ICP_HIT",
// "ICP_MISS", "ICP_DENIED", "ICP_ERR") in the tag's place with status 000,
// the answer's size as the bytes, "ICP_QUERY" in the method's place, the
// URL the neighbour asked for, and "-" for the user, "NONE/-" and "-".
std::string format_icp_line(time_t stamp, int stamp_ms, int elapsed_ms, std::string_view client,
                            std::string_view answer, int bytes, std::string_view url);

// Writes that line to the access log when log_icp_queries is on.
void log_icp_query(int elapsed_ms, std::string_view client, std::string_view answer, int bytes,
                   std::string_view url);

}  // namespace quib
