// The CustomLog logger module: one line per logged request into each
// configured file, each file with its own format and optional buffering.
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>

#include "customlog_config.h"
#include "customlog_files.h"
#include "customlog_line.h"
#include "quib/guards.hpp"
#include "quib/cache.h"
#include "quib/config.h"
#include "quib/log.h"
#include "quib/module.h"
#include "quib/request.h"
#include "quib/util.h"

extern "C" {
unsigned char module_type = MODULE_LOG;
char module_name[] = "CustomLog";
char module_info[] = "Customized access log.";
}

namespace {

pthread_rwlock_t settings_lock = PTHREAD_RWLOCK_INITIALIZER;

// The most recently configured file first; current is the one the last
// `path` line made, which `format` and `buffered` lines apply to.  Never
// destroyed: session threads may still be logging while the process exits.
auto &log_files = *new std::deque<std::unique_ptr<customlog::LogFile>>;
customlog::LogFile *current = nullptr;

void release_files() {
    current = nullptr;
    log_files.clear();  // each file writes out its buffer and closes
}

// The configured run-as user's ids, when the server runs as root and one is
// configured.  Files are handed to that user with fchown() after opening:
// switching the effective user here would change it for every thread of the
// process, not only this one.
bool run_as_ids(uid_t *uid, gid_t *gid) {
    if (!quib_user || !*quib_user || geteuid() != 0) return false;
    passwd entry {};
    passwd *found = nullptr;
    char text[1024];
    if (getpwnam_r(quib_user, &entry, text, sizeof text, &found) != 0 || !found) return false;
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return true;
}

void apply_config_line(const char *line) {
    const customlog::ConfigLine parsed = customlog::parse_config_line(line);
    switch (parsed.kind) {
    case customlog::ConfigLine::Path:
        if (parsed.text.empty()) verb_printf("mod_config(): Wrong line `%s'.\n", line);
        log_files.push_front(std::make_unique<customlog::LogFile>(parsed.text));
        current = log_files.front().get();
        break;
    case customlog::ConfigLine::Buffered:
        if (!current) {
            verb_printf("mod_config(): No current logfile.\n");
            break;
        }
        current->set_buffered(parsed.size);
        break;
    case customlog::ConfigLine::Format:
        if (!current) break;
        verb_printf("mod_config(): found format: `%s'.\n", parsed.text.c_str());
        current->set_format(parsed.text);
        break;
    case customlog::ConfigLine::Other:
        break;
    }
}

// Buffered lines would be lost when the process ends: the core never calls
// mod_unload, so write them out when the library is torn down at exit.
struct FlushAtExit {
    ~FlushAtExit() {
        timespec limit {};
        clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_sec += 1;
        quibmod::WriteLock guard(settings_lock, pthread_rwlock_timedwrlock(&settings_lock, &limit));
        if (!guard.locked()) return;
        for (auto &file : log_files) file->flush();
    }
} flush_at_exit;

}  // namespace

extern "C" {

int mod_load() {
    try {
        quibmod::WriteLock guard(settings_lock);
        release_files();
    } catch (...) {
    }
    std::fputs("CustomLog started\n", stdout);
    return 0;
}

int mod_unload() {
    std::fputs("mod_unload(): CustomLog stopped\n", stdout);
    return 0;
}

int mod_config_beg(int) {
    try {
        quibmod::WriteLock guard(settings_lock);
        release_files();
    } catch (...) {
        my_xlog(LOG_SEVERE, "mod_config_beg(): CustomLog: failed.\n");
    }
    return 0;
}

int mod_config(char *line, int) {
    if (!line) return 0;
    try {
        quibmod::WriteLock guard(settings_lock);
        apply_config_line(line);
    } catch (...) {
        my_xlog(LOG_SEVERE, "mod_config(): CustomLog: no memory.\n");
    }
    return 0;
}

int mod_config_end(int) { return 0; }

int mod_run() {
    try {
        quibmod::WriteLock guard(settings_lock);
        uid_t uid;
        gid_t gid;
        const bool hand_over = run_as_ids(&uid, &gid);
        for (auto &file : log_files)
            if (file->open() && hand_over) file->give_to(uid, gid);
    } catch (...) {
        my_xlog(LOG_SEVERE, "mod_run(): CustomLog: failed.\n");
    }
    return 0;
}

int mod_log(int, request *rq, mem_obj *) {
    if (!rq) return 0;
    try {
        quibmod::ReadLock guard(settings_lock);
        const time_t now = __atomic_load_n(&global_sec_timer, __ATOMIC_RELAXED);
        for (auto &file : log_files) {
            if (!file->has_format() || !file->is_open()) continue;
            file->write_line(customlog::format_line(file->format(), *rq, now));
        }
    } catch (...) {
        my_xlog(LOG_SEVERE, "mod_log(): CustomLog: no memory.\n");
    }
    return 0;
}

int mod_reopen() {
    try {
        quibmod::WriteLock guard(settings_lock);
        for (auto &file : log_files) {
            my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "mod_reopen(): Reopen %s\n",
                    file->path().c_str());
            file->close();
            file->open();
        }
    } catch (...) {
        my_xlog(LOG_SEVERE, "mod_reopen(): CustomLog: failed.\n");
    }
    return 0;
}

}  // extern "C"

// The entry points have the types the core calls them by.
static_assert(std::is_same_v<decltype(&mod_load), mod_load_fn>);
static_assert(std::is_same_v<decltype(&mod_unload), mod_unload_fn>);
static_assert(std::is_same_v<decltype(&mod_config_beg), mod_config_beg_fn>);
static_assert(std::is_same_v<decltype(&mod_config), mod_config_fn>);
static_assert(std::is_same_v<decltype(&mod_config_end), mod_config_end_fn>);
static_assert(std::is_same_v<decltype(&mod_run), mod_run_fn>);
static_assert(std::is_same_v<decltype(&mod_log), mod_log_fn>);
static_assert(std::is_same_v<decltype(&mod_reopen), mod_reopen_fn>);
