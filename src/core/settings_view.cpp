// The settings the configuration cycle acts on between the reading and the
// publication of its value: they are read from the reading just done.
#include "core/settings_view.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/current.h"
#include "config/file_text.h"
#include "config/read_errors.h"
#include "config/settings.h"
#include "storage/storage.h"
#include "quib/config.h"
#include "quib/log.h"

namespace quib {

// The result owns copies, so it stays usable after the configuration is replaced.
ListenSettings listen_settings() {
    ListenSettings s;
    s.http_port = cfg().http_port;
    s.icp_port = cfg().icp_port;
    // A null address becomes an empty string, because a std::string can't be built from a null
    // pointer.
    s.bind = cfg().bind_addr ? cfg().bind_addr : "";
    s.have_userid = cfg().quib_user != nullptr && cfg().quib_user[0] != '\0';
    s.refuse_at = cfg().refuse_at;
    s.start_red = cfg().start_red;
    return s;
}

LogSettings debug_log_settings() { return {cfg().logfile, cfg().logfile_buffered != 0}; }
LogSettings access_log_settings() { return {cfg().accesslog, cfg().accesslog_buffered != 0}; }
std::string pidfile_setting() { return cfg().pidfile; }
std::string userid_setting() { return cfg().quib_user ? cfg().quib_user : ""; }
std::string connect_from_setting() { return cfg().connect_from; }
std::string chroot_setting() { return cfg().chroot_dir ? cfg().chroot_dir : ""; }

void adjust_after_reading() { config_after_reading(); }

namespace {

// The text the last successful check accepted, and its file: the reading
// that follows acts on that text, even if the file changed in between.
struct AcceptedText {
    std::string file;
    std::optional<std::string> text;
};

// Shared by check_config_file() and read_config_file() without a lock, so the two must not run at
// the same time.
AcceptedText &accepted() {
    static AcceptedText a;
    return a;
}

}  // namespace

// Uses the text check_config_file() kept if it was accepted under the same file name, otherwise
// goes through readconfig(). The kept text serves once: a second call for the same file goes to
// readconfig() again. When the kept text is used, the result is 0, or 1 after its errors are
// printed to stderr.
int read_config_file(const char *file) {
    AcceptedText &checked = accepted();
    if (!checked.text || checked.file != file) return readconfig(file);
    std::string text = std::move(*checked.text);
    // Moving the string out leaves the optional engaged, so without the reset the next call would
    // parse a moved-from string.
    checked.text.reset();
    const config::ConfigErrors errors = config::read_configuration_text(file, std::move(text));
    if (errors.empty()) return 0;
    fputs(config::error_texts(errors).c_str(), stderr);
    return 1;
}

// Returns 0 when the text is accepted, 1 when it is refused and -1 when the first fopen() fails.
int check_config_file(const char *file, std::string &message) {
    FILE *probe = fopen(file, "r");
    if (!probe) {
        message = std::string("readconfig: ") + file + ": " + strerror(errno) + "\n";
        return -1;
    }
    fclose(probe);
    AcceptedText &checked = accepted();
    // Dropped before the new check, so that a refusal leaves no older text for read_config_file()
    // to pick up.
    checked.text.reset();
    std::string text;
    config::ConfigErrors errors;
    if (const int err = config::read_file_text(file, &text))
        errors = {{file, 0, std::string("readconfig: can't open ") + file + ": " + strerror(err) + "\n", false}};
    else
        errors = config::check_configuration_text(file, text);
    const int rc = errors.empty() ? 0 : 1;
    message = config::error_texts(errors);
    if (rc == 0) {
        checked.file = file;
        checked.text = std::move(text);
    }
    if (rc != 0 && message.empty()) message = std::string(file) + ": not accepted\n";
    if (!message.empty() && message.back() != '\n') message += '\n';
    return rc;
}

void reset_all_settings() { reset_config(); }

void sort_and_print_networks() {
    sort_networks();
    print_groups();
    print_local_config();
}

// The mark is a plain int64_t; the atomic_ref makes this one store atomic.
void clear_low_mark() { std::atomic_ref<int64_t>(::lo_mark_val).store(0); }

// Returns with the lock held.
void lock_config_forever() { pthread_rwlock_wrlock(&config_lock); }

void close_storages_logged() {
    for (storage_st *s = storages; s; s = s->next) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "cleanup(): Locking %s\n", s->path);
        pthread_rwlock_wrlock(&s->lock);  // held until exit
        // A storage that is not ready is only locked, but its lines are logged and printed all the
        // same.
        if (s->flags & STORAGE_READY) close_storage_file(s);
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "cleanup(): Storage %s closed.\n", s->path);
        printf("Storage %s closed\n", s->path);
    }
}

}  // namespace quib
