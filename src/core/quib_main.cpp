// quib_main: the command line, the one-time initialisation and the
// configuration cycle around the main loop.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/current.h"
#include "util/cycle_state.h"
#include "core/config_refusals.h"
#include "core/detach.h"
#include "core/https_port.h"
#include "core/identity.h"
#include "core/index_state.h"
#include "core/listen_list.h"
#include "core/main_flags.h"
#include "core/net_address.h"
#include "core/options.h"
#include "util/outgoing.h"
#include "icp/icp.h"
#include "log/client_address.h"
#include "modules/hooks.h"
#include "modules/registry.h"
#include "storage/storage.h"
#include "core/pidfile.h"
#include "core/run.h"
#include "core/settings_view.h"
#include "core/threads.h"
#include "dns/domain_name.h"
#include "log/access_log.h"
#include "quib/config.h"
#include "quib/dns.h"
#include "quib/core.h"
#include "quib/log.h"
#include "quib/util.h"
#include "util/raii.h"

namespace quib {

namespace {

constexpr int kMilestone = LOG_NOTICE | LOG_INFO | LOG_DBG;

[[noreturn]] void fatal(const std::string &text) {
    fprintf(stderr, "main(): Fatal: %s\n", text.c_str());
    my_xlog(LOG_SEVERE, "main(): Fatal: %s\n", text.c_str());
    flush_log_file(&debug_log);
    exit(1);
}

// Changing the root directory would cut the server off from its
// configuration file, which every reconfiguration reads again by its
// path: a chroot line stops the start instead of being ignored in silence.
void refuse_chroot(bool first) {
    const std::string dir = chroot_setting();
    if (dir.empty()) return;
    if (first) fatal("chroot " + dir + " is not supported; remove the chroot statement.");
    my_xlog(LOG_SEVERE, "main(): chroot %s is not supported, ignored.\n", dir.c_str());
}

// First cycle: the listening sockets are bound (privileged ports need root)
// and the pid file is written; from here on the server is `userid`, so logs,
// storages, the index and the control socket are made by that user and can
// be opened again by it at every reconfiguration.
void take_on_userid(const std::string &userid, bool bind_first) {
    if (bind_first) prepare_listening_sockets();
    std::string why;
    switch (become_user(userid, why)) {
    case IdentityChange::Switched:
        printf("main(): Running as user %s.\n", userid.c_str());
        break;
    case IdentityChange::Unchanged:
        if (!why.empty()) printf("main(): WARNING: %s.\n", why.c_str());
        break;
    case IdentityChange::Failed:
        fatal("can't switch to user " + userid + ": " + why);
    }
}

void init_once(const StartOptions &opts) {
    init_client_address_table();
    init_icp_query_table();
    workq_init(&worker_pools().icp, 64, icp_job_handler);
    server_time(nullptr);
    init_log_file(&debug_log);
    init_access_log();
    install_signal_handlers();
    reset_all_settings();
    if (!opts.config_test) load_modules();
    base64_init();
}

void create_pid_file_or_die(const std::string &path) {
    // The descriptor stays open for the life of the process (the pid file
    // keeps it to know its file again at the end).
    if (create_pid_file(path.c_str(), static_cast<int>(getpid())) >= 0) return;
    fprintf(stderr, "main(): Fatal: Can't create pid file.\n");
    my_xlog(LOG_SEVERE, "main(): Fatal: Can't create pid file: %m\n");
    flush_log_file(&debug_log);
    exit(1);
}

void open_logs() {
    LogSettings dbg = debug_log_settings();
    if (!dbg.path.empty()) open_log_file(&debug_log, dbg.path.c_str(), dbg.buffered ? 1 : 0);
    LogSettings acc = access_log_settings();
    if (!acc.path.empty()) open_access_log(acc.path.c_str(), acc.buffered ? 1 : 0);
}

// Sessions of the previous cycle go on while this runs, and read the address
// under config_lock: the name is resolved without the lock (it may take a
// while), the result stored under it.
void publish_connect_from(const sockaddr_in *sa, const sockaddr_in6 *sa6 = nullptr) {
    WriteGuard config(config_lock);
    connect_from.enabled = sa != nullptr;
    if (sa) connect_from.sa = *sa;
    connect_from.sa6 = sa6 ? *sa6 : sockaddr_in6{};
}

void resolve_connect_from() {
    std::string from = connect_from_setting();
    if (from.empty()) {
        publish_connect_from(nullptr);
        return;
    }
    sockaddr_in sa;
    const bool v4 = resolve_address(from.c_str(), sa);
    sockaddr_storage ss;
    if (!v4 && str_to_ss(from.c_str(), &ss) == 0 && ss.ss_family == AF_INET6) {
        // An IPv6 address: IPv6 connections bind to it, IPv4 ones to none.
        sockaddr_in6 sa6;
        std::memcpy(&sa6, &ss, sizeof sa6);
        publish_connect_from(nullptr, &sa6);
        my_xlog(kMilestone, "main(): Binding to %s enabled.\n", from.c_str());
        return;
    }
    if (!v4) {
        publish_connect_from(nullptr);
        my_xlog(LOG_SEVERE, "main(): WARNING: can't resolve %s, binding disabled.\n", from.c_str());
        return;
    }
    sa.sin_port = 0;
    publish_connect_from(&sa);
    my_xlog(kMilestone, "main(): Binding to %s enabled.\n", from.c_str());
}

enum class CycleEnd { Serve, Exit };

// Steps from the reset to the release of config_lock.  Sets *status and
// returns Exit when quib_main must return.
CycleEnd configure(const StartOptions &opts, bool first, int *status) {
    cycle.reconfiguring.store(true);
    {
        MutexGuard g(cycle.storage_check_lock);
        cycle.storage_check_in_progress = true;
    }
    WriteGuard config(config_lock);
    reset_all_settings();
    quib::modules::forget_module_sections();
    if (read_config_file(opts.config_file.c_str()) != 0) {
        *status = 1;
        return CycleEnd::Exit;
    }
    if (opts.config_test) {
        *status = 0;
        return CycleEnd::Exit;
    }
    // Until its publication the steps below act on the reading just done.
    {
        ConfigPin reading(building());
        refuse_chroot(first);
        const std::string userid = userid_setting();
        if (listen_so_list_head) prune_listen_list(!userid.empty());
        if (first) {
            // Formatting the storages runs no server: it leaves no pid file
            // (a root-owned one naming a dead process, after a package's
            // set-up) and never replaces a running server's.
            std::string pidfile = pidfile_setting();
            if (!pidfile.empty() && !opts.format_storages) create_pid_file_or_die(pidfile);
            if (!userid.empty()) take_on_userid(userid, !opts.format_storages);
        }
        open_logs();
        if (opts.format_storages) {
            do_format_storages();
            *status = 0;
            return CycleEnd::Exit;
        }
        cycle.storage_index_open.store(open_storage_index() != 0);
        note_storage_index(cycle.storage_index_open.load());
        if (create_detached(prep_storages, nullptr) != 0)
            my_xlog(LOG_SEVERE, "main(): Can't create prep_storages thread: %m\n");
        init_domain_name();
        sort_and_print_networks();
        adjust_after_reading();
        // Set here, under config_lock, where the request builders read it.
        version = kVersion;
    }
    // Requests that started before go on with the value they took.
    publish_reading(take_reading());
    cycle.reconfiguring.store(false);
    return CycleEnd::Serve;
}

// Step back from serving: logs and the storage index closed, ready for the
// next reading.
void unconfigure() {
    cycle.reconfiguring.store(true);
    {
        WriteGuard config(config_lock);
        close_log_file(&debug_log);
        close_access_log();
        if (cycle.storage_index_open.load()) {
            close_storage_index();
            cycle.storage_index_open.store(false);
        }
        cycle.storages_ready.store(false);
        // Super blocks and maps reach their files before the records go.
        for (storage_st *s = storages; s; s = s->next) {
            WriteGuard g(s->lock);
            close_storage_file(s);
        }
    }
    cycle.reconfiguring.store(false);
}

// Serves until a reconfiguration is asked for with a file the reader
// accepts.  A file it refuses leaves the configuration in force.
void serve_until_good_reconfigure(const StartOptions &opts) {
    for (;;) {
        run();
        std::string complaint;
        if (check_config_file(opts.config_file.c_str(), complaint) == 0) return;
        my_xlog(LOG_SEVERE, "main(): %s", complaint.c_str());
        my_xlog(LOG_SEVERE, "main(): Configuration %s refused, keeping the one in force.\n",
                opts.config_file.c_str());
        note_config_refusal(complaint);
    }
}

int main_program(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    verbosity_level = DEFAULT_VERBOSITY;

    StartOptions opts;
    ParseResult parsed = parse_command_line(argc, argv, opts);
    if (!parsed.proceed) exit(parsed.exit_status);

    verbosity_level = opts.verbosity;
    verbose_startup = opts.verbose ? 1 : 0;
    skip_check = opts.skip_check ? 1 : 0;
    if (opts.detach) detach_from_terminal();

    size_worker_pool(opts.pool_initial, opts.max_workers);
    worker_pools().initial_size = opts.pool_initial;
    max_workers = opts.max_workers;

    init_once(opts);

    for (bool first = true;; first = false) {
        int status = 0;
        if (configure(opts, first, &status) == CycleEnd::Exit) return status;
        call_mod_run_chain();
        std::string https_why;
        if (!open_https_port(https_why)) {
            if (first) fatal(https_why);
            my_xlog(LOG_SEVERE, "main(): %s\n", https_why.c_str());
        }
        resolve_connect_from();
        my_xlog(kMilestone, "main(): quib %s Started.\n", kVersion);
        serve_until_good_reconfigure(opts);
        unconfigure();
    }
}

}  // namespace

}  // namespace quib

extern "C" int quib_main(int argc, char **argv) {
    try {
        return quib::main_program(argc, argv);
    } catch (...) {
        my_xlog(LOG_SEVERE, "quib_main(): unexpected failure\n");
        return 1;
    }
}
