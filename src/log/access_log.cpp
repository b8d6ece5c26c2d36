// The access-log line and the log object it goes to.
#include "log/access_log.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "config/current.h"
#include "log/access_counters.h"
#include "log/log_deps.h"
#include "quib/cache.h"
#include "util/client_text.h"
#include "quib/dns.h"
#include "util/raii.h"
#include "util/text_alloc.h"
#include "util/clock.h"

extern "C" {
log_file access_log = {-1, 0, PTHREAD_MUTEX_INITIALIZER, nullptr, {}};
}

namespace quib {
namespace {

constexpr size_t kMaxType = 39;

std::string_view or_text(const char *s, std::string_view fallback) {
    return s ? std::string_view(s) : fallback;
}

// Appends a field taken from outside input with its control characters
// replaced, so that no field can end the line early or forge another one.
void append_field(std::string &line, std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        line += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
}

int default_port(const char *proto) {
    if (!proto) return 0;
    if (strcasecmp(proto, "http") == 0) return 80;
    if (strcasecmp(proto, "https") == 0) return 443;
    if (strcasecmp(proto, "ftp") == 0) return 21;
    return 0;
}

// The path as the client sent it: a '%' it sent stays one '%'.  Only what
// would break the line is %-escaped: blanks and control characters (which
// would split the fields or the line) and bytes outside ASCII (so the log
// stays plain text whatever the client sent).
void append_path(std::string &text, std::string_view path) {
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7f) {
            text += c;
            continue;
        }
        text += '%';
        text += kUpperHex[u >> 4];
        text += kUpperHex[u & 0xF];
    }
}

// The whole URL: proto "://" host, ":" port unless it is the scheme's
// default, and the path as received.  A CONNECT names host:port only.
std::string url_text(const request &rq) {
    const url &u = rq.url;
    if (rq.meth == METH_CONNECT) {
        const bool v6_target = u.host && std::strchr(u.host, ':');
        return (v6_target ? "[" : "") + std::string(or_text(u.host, "NULL")) + (v6_target ? "]" : "") + ":" +
               std::to_string(u.port);
    }
    std::string text(or_text(u.proto, "NULL"));
    text += "://";
    // An IPv6 address in brackets, as in the URL itself.
    const bool v6 = u.host && std::strchr(u.host, ':');
    if (v6) text += '[';
    text += or_text(u.host, "NULL");
    if (v6) text += ']';
    if (u.port != 0 && u.port != default_port(u.proto)) text += ":" + std::to_string(u.port);
    append_path(text, u.path ? u.path : "/");
    return text;
}

// The Content-Type value up to the first blank or ";", or "text/html".
std::string content_type(const av *headers) {
    for (const av *a = headers; a; a = a->next) {
        if (!a->attr || !a->val || strcasecmp(a->attr, "Content-Type:") != 0) continue;
        std::string_view v(a->val);
        v = v.substr(0, v.find_first_of(" \t;"));
        return std::string(v.substr(0, kMaxType));
    }
    return "text/html";
}

std::string client_text(const request &rq) {
    return client_address_text(rq);
}

// Every user of the access log goes through here first: sessions may log
// before any access log was configured, and no later call may initialise the
// object under a writer's or the rotator's feet.
void init_access_log_once() {
    static std::once_flag once;
    std::call_once(once, [] { init_log_file(&access_log); });
}

}  // namespace

std::string format_access_line(time_t stamp, int elapsed_ms, const request &rq,
                               const av *obj_headers, int stamp_ms) {
    std::string line;
    line.reserve(256);
    char millis[8];
    snprintf(millis, sizeof millis, ".%03d ", stamp_ms % 1000);
    line += std::to_string(static_cast<unsigned>(stamp));
    line += millis;
    line += std::to_string(elapsed_ms);
    line += ' ';
    line += client_text(rq);
    line += ' ';
    append_field(line, or_text(rq.tag, "NULL"));
    line += '/';
    line += std::to_string(rq.sent_status ? rq.sent_status : rq.code);
    line += ' ';
    line += std::to_string(rq.sent < 0 ? 0 : rq.sent);
    line += ' ';
    append_field(line, or_text(rq.method, "NULL"));
    line += ' ';
    append_field(line, url_text(rq));
    line += ' ';
    append_field(line, or_text(rq.user, "-"));
    line += ' ';
    append_field(line, or_text(rq.hierarchy, "NULL"));
    line += '/';
    append_field(line, or_text(rq.source, "NULL"));
    line += ' ';
    append_field(line, content_type(obj_headers));
    // A tunnel carries bytes both ways: the line tells each.
    if (rq.tag && std::strcmp(rq.tag, "TCP_TUNNEL") == 0) {
        line += " up=" + std::to_string(rq.tunnel_up);
        line += " down=" + std::to_string(rq.received < 0 ? 0 : rq.received);
    }
    line += '\n';
    return line;
}

std::string format_icp_line(time_t stamp, int stamp_ms, int elapsed_ms, std::string_view client,
                            std::string_view answer, int bytes, std::string_view url) {
    std::string line;
    line.reserve(128 + url.size());
    char millis[8];
    snprintf(millis, sizeof millis, ".%03d ", stamp_ms % 1000);
    line += std::to_string(static_cast<unsigned>(stamp));
    line += millis;
    line += std::to_string(elapsed_ms);
    line += ' ';
    append_field(line, client);
    line += ' ';
    append_field(line, answer);
    line += "/000 ";
    line += std::to_string(bytes < 0 ? 0 : bytes);
    line += " ICP_QUERY ";
    // The neighbour's URL is outside input like a client's path.
    std::string shown;
    append_path(shown, url.empty() ? std::string_view("-") : url);
    line += shown;
    line += " - NONE/- -\n";
    return line;
}

void log_icp_query(int elapsed_ms, std::string_view client, std::string_view answer, int bytes,
                   std::string_view url) {
    if (!cfg().log_icp_queries) return;
    try {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const std::string line = format_icp_line(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000),
                                                 elapsed_ms, client, answer, bytes, url);
        init_access_log_once();
        write_log_file(line.c_str(), &access_log);
        flush_some_log_file(&access_log);
    } catch (...) {
        my_xlog(LOG_SEVERE, "log_icp_query(): No mem for access log line.\n");
    }
}

}  // namespace quib

extern "C" void log_access(int elapsed_ms, request *rq, struct mem_obj *obj) {
    if (!rq) return;
    try {
        call_mod_log_chain(elapsed_ms, rq, obj);
        quib::count_access(rq->tag, rq->sent, rq->received);
        const av *headers = obj ? mem_obj_headers(obj) : nullptr;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::string line = quib::format_access_line(now.tv_sec, elapsed_ms, *rq, headers,
                                                    static_cast<int>(now.tv_nsec / 1000000));
        quib::init_access_log_once();
        write_log_file(line.c_str(), &access_log);
        flush_some_log_file(&access_log);
    } catch (...) {
        my_xlog(LOG_SEVERE, "log_access(): No mem for access log line.\n");
    }
}

extern "C" void init_access_log(void) { quib::init_access_log_once(); }

extern "C" void open_access_log(const char *path, int buffered) {
    quib::init_access_log_once();
    open_log_file(&access_log, path, buffered);
}

extern "C" void close_access_log(void) {
    quib::init_access_log_once();
    close_log_file(&access_log);
}
