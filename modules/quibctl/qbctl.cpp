// The control listener plug-in "quibctl": a local stream socket that takes
// one command per connection from the quibctl console client (or anything
// else that connects and is allowed to).
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "actions.h"
#include "command.h"
#include "control_socket.h"
#include "locks.h"
#include "metrics_listener.h"
#include "quib/quib.h"
#include "report.h"
#include "request_list.h"
#include "snapshot.h"
#include "status_history.h"
#include "verbosity.h"

extern "C" {
unsigned char module_type = MODULE_LISTENER;
char module_name[] = "quibctl";
char module_info[] = "Quib controlling module";

int  mod_load(void);
int  mod_unload(void);
int  mod_config_beg(int instance);
int  mod_config_end(int instance);
int  mod_config(char *line, int instance);
int  mod_run(void);
int  mod_tick(void);
void process_call(accept_record *rec);
void process_metrics_call(accept_record *rec);
}

namespace {

// A connection that sends no line in this time is closed.
constexpr int kReadTimeoutSec = 30;
constexpr int kWriteTimeoutSec = 30;

// Settings of the module section and the socket opened for them, under
// settings_lock.
struct Settings {
    std::string socket_path;
    int         html_refresh = 0;
    int         listen_socket = -1;
    std::string listening_path;                // path of listen_socket
    std::string metrics_address;               // `metrics` host:port; empty: none
    int         metrics_socket = -1;
    std::string metrics_listening;             // address of metrics_socket
    std::optional<qbctl::SocketOwner> owner;   // the configured userid
};

pthread_rwlock_t settings_lock = PTHREAD_RWLOCK_INITIALIZER;
// Allocated once and never destroyed: connection threads may read it while
// the process exits.
Settings &settings() {
    static Settings *s = new Settings;
    return *s;
}

std::string_view skip_blanks(std::string_view s) {
    size_t i = s.find_first_not_of(" \t");
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    size_t i = s.find_last_not_of(" \t\r\n");
    return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

// True when the listening socket of an earlier mod_run is still registered
// with the main loop (the configuration cycle closes and drops it otherwise).
bool still_registered(int so, accept_handler handler = process_call) {
    if (so < 0) return false;
    for (listen_so_list *e = listen_so_list_head; e; e = e->next) {
        if (e->so == so && e->handler == handler) return true;
    }
    return false;
}

// The metrics listener of the section, kept when its address stays.
void run_metrics_listener(Settings &s) {
    if (!still_registered(s.metrics_socket, process_metrics_call)) s.metrics_socket = -1;
    if (s.metrics_socket >= 0 && s.metrics_listening == s.metrics_address) return;
    if (s.metrics_address.empty()) return;
    std::string why;
    const int so = qbctl::open_metrics_socket(s.metrics_address, why);
    if (so < 0) {
        my_xlog(LOG_SEVERE, "mod_run(): quibctl: %s\n", why.c_str());
        printf("quibctl: %s\n", why.c_str());
        return;
    }
    if (add_socket_to_listen_list(so, 0, nullptr, 0, process_metrics_call) != 0) {
        close(so);
        return;
    }
    s.metrics_socket = so;
    s.metrics_listening = s.metrics_address;
    printf("quibctl: metrics on %s\n", s.metrics_address.c_str());
}

void send_text(int so, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = send(so, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the remaining lines cannot reach the peer either
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void set_timeouts(int so) {
    timeval rt{kReadTimeoutSec, 0}, wt{kWriteTimeoutSec, 0};
    setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    setsockopt(so, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
}

// One command line, or nothing when the peer closed or failed first.
std::optional<std::string> read_command_line(int so) {
    qbctl::LineCollector line;
    for (;;) {
        char c;
        ssize_t n = recv(so, &c, 1, 0);
        if (n <= 0) return std::nullopt;
        if (line.feed(c)) return line.text();
    }
}

std::string request_list(const std::string &words) {
    const std::vector<qbctl::RequestFilter> filters = qbctl::parse_request_filters(words);
    const time_t now = server_time(nullptr);
    std::string out;
    for (const qbctl::RequestView &v : qbctl::take_request_views(filters, now))
        out += qbctl::format_request(v, now);
    return out;
}

int html_refresh() {
    qbctl::ReadLock g(settings_lock);
    return settings().html_refresh;
}

void execute(int so, const qbctl::ParsedCommand &cmd) {
    using qbctl::Command;
    switch (cmd.command) {
    case Command::Reconfigure: send_text(so, qbctl::reconfigure_and_wait(false)); break;
    case Command::Graceful:    send_text(so, qbctl::reconfigure_and_wait(true)); break;
    case Command::Flush:       qbctl::flush_memory(); break;
    case Command::Shutdown:    qbctl::shutdown_and_wait(so); break;
    case Command::Rotate:      qbctl::rotate_and_wait(); break;
    case Command::Help:        send_text(so, qbctl::kHelpText); break;
    case Command::Stat:        send_text(so, qbctl::format_text_report(qbctl::take_stat_snapshot())); break;
    case Command::HtmlStat:
        send_text(so, qbctl::format_html_report(qbctl::take_stat_snapshot(), html_refresh()));
        break;
    case Command::Verbosity: {
        const uint32_t now = qbctl::change_verbosity(cmd.argument);
        send_text(so, "OK, now verbosity is: " + qbctl::verbosity_letters(now) + "\n");
        break;
    }
    case Command::Requests: send_text(so, request_list(cmd.argument)); break;
    case Command::Quit:
    case Command::Unknown:
        break;
    }
}

// Bytes the peer sent after its line (the LF of a CR LF, say) would make
// closing reset the connection, and the peer could lose the answer.
void discard_pending_input(int so) {
    char sink[512];
    for (int rounds = 0; rounds < 128; ++rounds) {
        if (recv(so, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
    }
}

void serve_connection(int so) {
    std::optional<qbctl::SocketOwner> owner;
    {
        qbctl::ReadLock g(settings_lock);
        owner = settings().owner;
    }
    if (!qbctl::peer_may_connect(so, owner)) {
        my_xlog(LOG_SEVERE, "process_call(): connection on %d from a user not allowed; closed.\n", so);
        return;
    }
    set_timeouts(so);
    std::optional<std::string> line = read_command_line(so);
    if (!line) return;
    execute(so, qbctl::parse_command(*line));
}

// Forgets the section's settings (the socket opened for them stays).
void reset_settings() noexcept {
    try {
        qbctl::WriteLock g(settings_lock);
        settings().socket_path.clear();
        settings().html_refresh = 0;
        settings().metrics_address.clear();
    } catch (...) {
        my_xlog(LOG_SEVERE, "quibctl: out of memory\n");
    }
}

}  // namespace

int mod_load(void) {
    printf("Quibctl started\n");
    reset_settings();
    return 0;
}

int mod_unload(void) {
    qbctl::WriteLock g(settings_lock);
    printf("quibctl_report stopped\n");
    return 0;
}

int mod_config_beg(int) {
    reset_settings();
    return 0;
}

int mod_config_end(int) { return 0; }

int mod_config(char *line, int) {
    if (!line) return 0;
    try {
        std::string_view text = skip_blanks(line);
        qbctl::WriteLock g(settings_lock);
        constexpr std::string_view kPath = "socket_path", kRefresh = "html_refresh",
                                   kMetrics = "metrics";
        if (qbctl::starts_with_nocase(text, kPath)) {
            settings().socket_path = std::string(trim_end(skip_blanks(text.substr(kPath.size()))));
        } else if (qbctl::starts_with_nocase(text, kMetrics)) {
            settings().metrics_address = std::string(trim_end(skip_blanks(text.substr(kMetrics.size()))));
        } else if (qbctl::starts_with_nocase(text, kRefresh)) {
            std::string number(skip_blanks(text.substr(kRefresh.size())));
            settings().html_refresh = atoi(number.c_str());
        }
    } catch (...) {
        my_xlog(LOG_SEVERE, "mod_config(): quibctl: out of memory\n");
    }
    return 0;
}

int mod_run(void) {
    try {
        qbctl::WriteLock g(settings_lock);
        Settings &s = settings();
        // The configured user is written by the configuration reading in
        // this same thread, which has finished.
        s.owner = qbctl::owner_of_user(quib_user);
        if (!still_registered(s.listen_socket)) s.listen_socket = -1;
        if (s.listen_socket >= 0 && s.listening_path == s.socket_path) {
            // Kept by the main loop: it serves on as it is.
        } else if (!s.socket_path.empty()) {
            int so = qbctl::open_control_socket(s.socket_path, s.owner);
            if (so >= 0) {
                if (add_socket_to_listen_list(so, 0, nullptr, 0, process_call) != 0) {
                    close(so);
                    qbctl::remove_control_socket_file();
                } else {
                    s.listen_socket = so;
                    s.listening_path = s.socket_path;
                    printf("quibctl: socket: %d\n", so);
                }
            }
        } else if (s.listen_socket < 0) {
            // No socket configured any more: the file of the one closed by
            // the main loop goes too.
            qbctl::remove_control_socket_file();
        }
        run_metrics_listener(s);
    } catch (const std::exception &e) {
        my_xlog(LOG_SEVERE, "mod_run(): quibctl: %s\n", e.what());
    } catch (...) {
        my_xlog(LOG_SEVERE, "mod_run(): quibctl failed\n");
    }
    qbctl::note_configuration_read();
    return 0;
}

void process_call(accept_record *rec) {
    if (!rec) return;
    const int so = rec->client_so;
    xfree(rec);
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "process_call(): Accept called on %d\n", so);
    try {
        serve_connection(so);
    } catch (const std::exception &e) {
        my_xlog(LOG_SEVERE, "process_call(): %s\n", e.what());
    } catch (...) {
        my_xlog(LOG_SEVERE, "process_call(): failed\n");
    }
    discard_pending_input(so);
    close(so);
}

// Once a second from the statistics thread: a sample of the status page's
// figures each new minute.
int mod_tick(void) {
    try {
        const time_t now = server_time(nullptr);
        if (qbctl::status_history().wants(now)) qbctl::status_history().offer(qbctl::take_status_sample(now));
    } catch (...) {
        my_xlog(LOG_SEVERE, "mod_tick(): quibctl: no sample\n");
    }
    return 0;
}

void process_metrics_call(accept_record *rec) {
    if (!rec) return;
    const int so = rec->client_so;
    xfree(rec);
    try {
        int refresh = 0;
        {
            qbctl::ReadLock g(settings_lock);
            refresh = settings().html_refresh;
        }
        qbctl::serve_metrics_connection(so, refresh);
    } catch (const std::exception &e) {
        my_xlog(LOG_SEVERE, "process_metrics_call(): %s\n", e.what());
    } catch (...) {
        my_xlog(LOG_SEVERE, "process_metrics_call(): failed\n");
    }
    discard_pending_input(so);
    close(so);
}
