// load_modules: finds the module libraries, opens them, builds their records
// and inserts them into the lists.
#include "modules/loader.h"

#include <dlfcn.h>
#include <errno.h>
#include <glob.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/install_paths.h"
#include "modules/hooks.h"
#include "modules/registry.h"
#include "quib/log.h"

namespace quib::modules {
namespace {

// What load_one needs to know about a type before it has a record: how many bytes to allocate, and
// the text printed once the module is in.
struct TypeInfo {
    size_t      record_size;
    const char *label;
};

// Indexed directly by the library's module_type byte, so the order must match the MODULE_*
// numbers: type 9 picks the db_api_module row. Row 0 is a filler because types start at 1. A new
// type needs a row here and a case in look_up_type_entries.
const TypeInfo kTypes[MODULE_TYPES + 1] = {
    {0, nullptr},
    {sizeof(log_module), "(Logger)\n"},
    {sizeof(err_module), "(Error handling)\n"},
    {sizeof(auth_module), "(Auth module)\n"},
    {sizeof(output_module), "(Output module)\n"},
    {sizeof(redir_module), "(Redirect module)\n"},
    {sizeof(listener_module), "(Listener module)\n"},
    {sizeof(header_module), "(Headers match module)\n"},
    {sizeof(pre_body_module), "(Pre-body)\n"},
    {sizeof(db_api_module), "(DB API)\n"},
};

void say(const char *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Stores null when the symbol is missing, which is how the hook chains know that a module doesn't
// offer an entry. The type of fn is taken on faith: dlsym can't check the signature.
template <typename Fn> void look_up(void *handle, const char *symbol, Fn &fn) {
    fn = reinterpret_cast<Fn>(dlsym(handle, symbol));
}

// Needs m->type set and the record allocated at that type's size, since each case casts to the
// larger record and writes past the common part.
void look_up_type_entries(void *h, module_common *m) {
    switch (m->type) {
    case MODULE_LOG: {
        auto *r = reinterpret_cast<log_module *>(m);
        look_up(h, "mod_log", r->mod_log);
        look_up(h, "mod_reopen", r->mod_reopen);
        break;
    }
    case MODULE_ERR: {
        auto *r = reinterpret_cast<err_module *>(m);
        look_up(h, "err", r->err);
        look_up(h, "err_status", r->err_status);
        break;
    }
    case MODULE_AUTH:
        look_up(h, "auth", reinterpret_cast<auth_module *>(m)->auth);
        break;
    case MODULE_OUTPUT: {
        auto *r = reinterpret_cast<output_module *>(m);
        look_up(h, "output", r->output);
        look_up(h, "compare_u_agents", r->compare_u_agents);
        break;
    }
    case MODULE_REDIR: {
        auto *r = reinterpret_cast<redir_module *>(m);
        look_up(h, "redir", r->redir);
        look_up(h, "redir_connect", r->redir_connect);
        look_up(h, "redir_rewrite_header", r->redir_rewrite_header);
        look_up(h, "redir_control_request", r->redir_control_request);
        break;
    }
    case MODULE_LISTENER:
        look_up(h, "process_call", reinterpret_cast<listener_module *>(m)->process_call);
        break;
    case MODULE_HEADERS:
        look_up(h, "match_headers", reinterpret_cast<header_module *>(m)->match_headers);
        break;
    case MODULE_PRE_BODY:
        look_up(h, "pre_body", reinterpret_cast<pre_body_module *>(m)->pre_body);
        break;
    case MODULE_DB_API: {
        auto *r = reinterpret_cast<db_api_module *>(m);
        look_up(h, "db_api_open", r->db_api_open);
        look_up(h, "db_api_close", r->db_api_close);
        look_up(h, "db_api_get", r->db_api_get);
        look_up(h, "db_api_put", r->db_api_put);
        look_up(h, "db_api_del", r->db_api_del);
        look_up(h, "db_api_cursor_open", r->db_api_cursor_open);
        look_up(h, "db_api_cursor_get", r->db_api_cursor_get);
        look_up(h, "db_api_cursor_del", r->db_api_cursor_del);
        look_up(h, "db_api_cursor_close", r->db_api_cursor_close);
        look_up(h, "db_api_sync", r->db_api_sync);
        look_up(h, "db_api_attach", r->db_api_attach);
        look_up(h, "db_api_detach", r->db_api_detach);
        look_up(h, "db_api_precommit", r->db_api_precommit);
        look_up(h, "db_api_cursor_freeze", r->db_api_cursor_freeze);
        look_up(h, "db_api_cursor_unfreeze", r->db_api_cursor_unfreeze);
        break;
    }
    default:
        break;
    }
}

void loading_error(const char *path, int err, const char *text) {
    std::printf("*** loading error: %s: %d: %s\n", path, err, text ? text : "");
    std::fflush(stdout);
}

// Refuses (with the loading-error line) what others could have planted.
bool trusted(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        // Copied at once because the calls that build and print the message may change errno.
        const int err = errno;
        loading_error(path, err, std::strerror(err));
        return false;
    }
    if (const char *why = untrusted_reason(st)) {
        loading_error(path, EPERM, why);
        return false;
    }
    return true;
}

void load_one(const char *path) {
    std::printf("Loading module %s\n", path);
    std::fflush(stdout);
    // Has to come before dlopen, which already runs the library's initialisers.
    if (!trusted(path)) return;

    // Clears any earlier error text, so that a later dlerror() speaks of this library.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call during service.
    // RTLD_LOCAL keeps a module's symbols from resolving those of later libraries, which matters
    // because modules export the same names.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const int err = errno;
        loading_error(path, err, dlerror());
        return;
    }
    dlerror();
    // The symbol is a data byte, not a function; dlsym gives its address.
    auto *type_byte = static_cast<unsigned char *>(dlsym(handle, "module_type"));
    if (!type_byte) {
        const int err = errno;
        const char *why = dlerror();
        std::printf("*** loading error: %s: %d: can't find symbolic name `module_type': %s\n",
                    path, err, why ? why : "");
        std::fflush(stdout);
        return;  // the library stays open and unused
    }
    const int type = *type_byte;
    // Guards the index into kTypes and the choice of list head below. A byte of 0, for example, is
    // refused here and never reaches the filler row.
    if (type < 1 || type > MODULE_TYPES) {
        say(" (Unknown module type. Unload it)\n");
        dlclose(handle);
        return;
    }
    const int size = static_cast<int>(kTypes[type].record_size);
    auto *m = static_cast<module_common *>(xmalloc(size, "load_modules(): module record"));
    if (!m) {
        dlclose(handle);
        return;
    }
    // Zeroing leaves the name empty if the library has no module_name, and every entry that isn't
    // looked up null.
    std::memset(m, 0, static_cast<size_t>(size));
    m->handle = handle;
    // Must be set before look_up_type_entries, which switches on it.
    m->type = type;
    look_up(handle, "mod_load", m->mod_load);
    look_up(handle, "mod_unload", m->mod_unload);
    look_up(handle, "mod_config", m->mod_config);
    look_up(handle, "mod_config_beg", m->mod_config_beg);
    look_up(handle, "mod_config_end", m->mod_config_end);
    look_up(handle, "mod_run", m->mod_run);
    look_up(handle, "mod_tick", m->mod_tick);
    look_up_type_entries(handle, m);
    // The symbol's address is used as the text itself, so a module must define module_name as a
    // char array, not as a pointer. A longer name is cut to fit the field. The same holds for
    // module_info below.
    if (auto *name = static_cast<const char *>(dlsym(handle, "module_name")))
        std::snprintf(m->name, sizeof m->name, "%s", name);

    // The record joins the lists only when its type, name and entries are filled in, since walks
    // and lookups by name rely on them.
    insert_module(m, module_list_head(type));

    // Read after mod_load, which may fill in the description itself.
    if (auto *info = static_cast<const char *>(dlsym(handle, "module_info"))) {
        std::snprintf(m->info, sizeof m->info, "%s", info);
        std::printf("Module: %s ", m->info);
        std::fflush(stdout);
    }
    say(kTypes[type].label);
}

// Frees what glob() allocated inside the structure but not the structure itself, which is a local
// variable of load_modules_from.
struct GlobFree {
    void operator()(glob_t *g) const { globfree(g); }
};

}  // namespace

// The mode is tested before the owner, so a file failing both is reported as writable. Mode 0775
// is refused for its group write bit; 0755 passes if the owner is root or the effective user.
// load_modules_from applies this to the directory as well as to each library.
const char *untrusted_reason(const struct stat &st) {
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others, not loaded";
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "owned by another user, not loaded";
    return nullptr;
}

bool holds_plugins(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string pattern = dir + "/*.so";
    glob_t found{};
    // glob() returns non-zero when nothing matches, so a directory without a "*.so" gives false,
    // just like a missing one.
    const bool any = glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    return any;
}

std::string executable_modules_dir() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    // readlink doesn't terminate the buffer, so the length comes from n. For /opt/q/bin/quib the
    // cut at the last slash leaves /opt/q/bin, and the result is /opt/q/bin/modules.
    std::string dir(exe, static_cast<size_t>(n));
    const size_t slash = dir.rfind('/');
    dir.resize(slash == std::string::npos ? 0 : slash);
    return (dir.empty() ? std::string(".") : dir) + "/modules";
}

std::string modules_directory() {
    // Named explicitly (a test's own directory, a packager's layout): taken
    // as it is, even when it holds nothing.
    if (const char *env = getenv("QUIB_MODULES_DIR"); env && *env) return env;
    if (holds_plugins("./modules")) return "./modules";
    const std::string beside = executable_modules_dir();
    if (!beside.empty() && holds_plugins(beside)) return beside;
    // Returned without a look at its contents; load_modules_from reports it if it is missing or
    // empty.
    return kInstalledModulesDir;
}

int load_modules_from(const char *dir) {
    std::printf("Loading modules from %s\n", dir);
    std::fflush(stdout);
    global_mod_chain = nullptr;

    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::printf("Can't glob on %s\n", dir);
        std::fflush(stdout);
        return 1;
    }
    // The directory is checked too, because whoever can write to it can replace the libraries
    // inside, whatever their own modes.
    if (const char *why = untrusted_reason(st)) {
        loading_error(dir, EPERM, why);
        return 1;
    }
    const std::string pattern = std::string(dir) + "/*.so";
    glob_t found{};
    // GLOB_ERR turns a read error into a failure, so an unreadable directory isn't taken for an
    // empty one. Without GLOB_NOSORT the paths come back sorted, which gives the load order.
    const int rc = glob(pattern.c_str(), GLOB_ERR, nullptr, &found);
    // Covers each return below, including those after a failed glob().
    std::unique_ptr<glob_t, GlobFree> release(&found);
    if (rc == GLOB_NOMATCH) {
        std::printf("load_modules(): WARNING: no plug-in in %s, running without modules.\n", dir);
        std::fflush(stdout);
        return 0;
    }
    if (rc != 0) {
        std::printf("Can't glob on %s\n", dir);
        std::fflush(stdout);
        return 1;
    }
    // A library that can't be loaded is reported and passed over; it doesn't change the return
    // value.
    for (size_t i = 0; i < found.gl_pathc; ++i) load_one(found.gl_pathv[i]);
    // Done after the loop so that the module named "lang" is found wherever its file falls in the
    // load order.
    set_language_module(find_module("lang"));
    return 0;
}

}  // namespace quib::modules

extern "C" int load_modules(void) {
    // Modules are loaded once per process; a reconfiguration keeps them.
    static bool loaded = false;
    if (loaded) return 0;
    // Set before the attempt, so a failed load isn't tried again: later calls return 0 at once.
    loaded = true;
    try {
        const std::string dir = quib::modules::modules_directory();
        return quib::modules::load_modules_from(dir.c_str());
    } catch (...) {
        my_xlog(LOG_SEVERE, "load_modules(): out of memory.\n");
        return 1;
    }
}
