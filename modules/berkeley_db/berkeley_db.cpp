// berkeley_db: the storage index kept in one Berkeley DB B-tree, keyed by
// the storage key with the index's own key order.
#include <db.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <vector>

#include "key_order.h"
#include "quib/guards.hpp"
#include "quib/log.h"
#include "quib/module.h"

namespace {

constexpr long long kDefaultCache = 4194304;
constexpr size_t kNameLen = 260;

DB_ENV *env = nullptr;
DB *dbp = nullptr;
char dbhome[kNameLen] = "";
char dbname[kNameLen] = "";
long long db_cache_mem = kDefaultCache;
pthread_rwlock_t mod_lock = PTHREAD_RWLOCK_INITIALIZER;


// A walk of the index: the library cursor (none while frozen) and the key
// it returned last.
struct Walk {
    DBC *c = nullptr;
    std::vector<char> last;
    bool have_last = false;
    bool pending = false;   // the record under the cursor is next
    bool at_end = false;
};

int bt_compare(DB *, const DBT *a, const DBT *b) {
    return qbdb::compare_keys(a->data, a->size, b->data, b->size);
}

void close_env(const char *who) {
    if (!env) return;
    if (env->close(env, 0) != 0) my_xlog(LOG_SEVERE, "%s(): db_appexit failed.\n", who);
    env = nullptr;
}

// Whether the process behind a thread the environment knows is still there;
// Berkeley DB asks when it looks for locks left by the dead.
int process_alive(DB_ENV *, pid_t pid, db_threadid_t, u_int32_t) {
    return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM;
}

// Threads the environment's region can track: every session thread that
// may use the index at once.
constexpr u_int32_t kTrackedThreads = 8192;

// Starts the environment in dbhome (env stays null on failure).  Its region
// files outlive the process, and with them the dirty index pages a killed
// server left, which the next one takes over.  They keep the locks of the
// dead too: what a dead server held for reading is given back; when it died
// inside a change (holding the write lock or a latch), the region cannot be
// trusted, and waiting for it would stop the next server at its start for
// ever: it is removed and made afresh, at the cost of the index records the
// dead server had not written to its file.
void open_environment(u_int32_t gb, u_int32_t bytes) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (db_env_create(&env, 0) != 0) {
            env = nullptr;
            my_xlog(LOG_SEVERE, "open_db(): db_appinit(%s) failed: %m\n", dbhome);
            return;
        }
        env->set_cachesize(env, gb, bytes, 1);
        env->set_thread_count(env, kTrackedThreads);
        env->set_isalive(env, process_alive);
        // Concurrent Data Store: many readers, one writer at a time,
        // without deadlocks between the threads.
        if (env->open(env, dbhome, DB_CREATE | DB_THREAD | DB_INIT_MPOOL | DB_INIT_CDB, 0600) != 0) {
            my_xlog(LOG_SEVERE, "open_db(): db_appinit(%s) failed: %m\n", dbhome);
            env->close(env, 0);
            env = nullptr;
            return;
        }
        const int rc = env->failchk(env, 0);
        if (rc == 0) return;
        my_xlog(LOG_SEVERE, "open_db(): index environment left by a server that died in a change, made afresh: %s\n",
                db_strerror(rc));
        env->close(env, 0);
        env = nullptr;
        DB_ENV *stale = nullptr;
        if (db_env_create(&stale, 0) == 0) stale->remove(stale, dbhome, DB_FORCE);  // frees the handle
    }
}

// Copies the rest of the line after the keyword and its blanks.
void take_value(const char *rest, char *into) {
    while (*rest == ' ' || *rest == '\t') ++rest;
    std::snprintf(into, kNameLen, "%s", rest);
    // Trailing blanks and line ends are not part of a path.
    size_t n = std::strlen(into);
    while (n > 0 && std::isspace(static_cast<unsigned char>(into[n - 1]))) into[--n] = '\0';
}

DBT as_dbt(const db_api_arg *a) {
    DBT d;
    std::memset(&d, 0, sizeof d);
    d.data = a->data;
    d.size = a->size > 0 ? static_cast<u_int32_t>(a->size) : 0;
    // With DB_THREAD every DBT names who owns its memory: ours, this size.
    d.ulen = d.size;
    d.flags = DB_DBT_USERMEM;
    return d;
}

}  // namespace

extern "C" {

unsigned char module_type = MODULE_DB_API;
char module_name[] = "berkeley_db";
char module_info[80] = "";

int mod_load() {
    int major = 0, minor = 0, patch = 0;
    db_version(&major, &minor, &patch);
    std::snprintf(module_info, sizeof module_info, "BerkeleyDB %d.%d.%d API", major, minor, patch);
    dbp = nullptr;
    env = nullptr;
    dbhome[0] = dbname[0] = '\0';
    db_cache_mem = kDefaultCache;
    std::printf("%s started\n", module_name);
    return 0;
}

int mod_unload() {
    std::printf("%s stopped\n", module_name);
    return 0;
}

int mod_run() { return 0; }
int mod_config_end(int) { return 0; }

int mod_config_beg(int) {
    quibmod::WriteLock g(mod_lock);
    if (dbp) {
        dbp->close(dbp, DB_NOSYNC);
        dbp = nullptr;
    }
    if (dbhome[0]) close_env("main");
    db_cache_mem = kDefaultCache;
    return 0;
}

int mod_config(char *line, int) {
    if (!line) return 0;
    quibmod::WriteLock g(mod_lock);
    const char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (strncasecmp(p, "dbhome", 6) == 0) take_value(p + 6, dbhome);
    else if (strncasecmp(p, "dbname", 6) == 0) take_value(p + 6, dbname);
    else if (strncasecmp(p, "db_cache_mem", 12) == 0) {
        const char *v = p + 12;
        while (*v == ' ' || *v == '\t') ++v;
        db_cache_mem = qbdb::parse_cache_size(v);
    }
    return 0;
}

int db_api_open(int *flags) {
    try {
        quibmod::WriteLock g(mod_lock);
        if (!dbhome[0] || !dbname[0] || dbp) return 0;
        std::fputs("BerkeleyDB interface\n", stdout);
        my_xlog(LOG_STOR, "db_api_open()\n");
        const u_int32_t gb = static_cast<u_int32_t>(db_cache_mem / 1073741824LL);
        const u_int32_t bytes = static_cast<u_int32_t>(db_cache_mem % 1073741824LL);
        // The home directory is created when missing, for the owner alone:
        // the index holds every user's URLs.
        ::mkdir(dbhome, 0700);
        open_environment(gb, bytes);
        DB *h = nullptr;
        int rc = db_create(&h, env, 0);
        if (rc == 0) {
            if (!env) h->set_cachesize(h, gb, bytes, 1);
            h->set_pagesize(h, 4096);
            h->set_bt_compare(h, bt_compare);
            rc = h->open(h, nullptr, dbname, nullptr, DB_BTREE, DB_CREATE | DB_THREAD, 0600);
        }
        if (rc != 0) {
            my_xlog(LOG_SEVERE, "open_db(): db_open(%s): %d %m\n", dbname, rc);
            if (h) h->close(h, 0);
            close_env("open_db");
            return 0;
        }
        dbp = h;
        std::fputs("BerkeleyDB opened successfully\n", stdout);
        if (flags) *flags |= MODFLAG_STOP;
    } catch (const std::exception &e) {
        my_xlog(LOG_SEVERE, "db_api_open(): %s\n", e.what());
    }
    return 0;
}

int db_api_close() {
    {
        quibmod::WriteLock g(mod_lock);
        if (!dbp) return 0;
        my_xlog(LOG_STOR, "db_api_close()\n");
        dbp->sync(dbp, 0);
        dbp->close(dbp, 0);
        dbp = nullptr;
        if (dbhome[0]) close_env("db_api_close");
    }
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "BerkeleyDB closed\n");
    std::fputs("BerkeleyDB closed\n", stdout);
    return 0;
}

int db_api_get(db_api_arg *key, db_api_arg *data, int *flags) {
    if (!key || !data) return 1;
    quibmod::ReadLock g(mod_lock);
    if (!dbp) return 0;
    DBT k = as_dbt(key), v;
    std::memset(&v, 0, sizeof v);
    v.flags = DB_DBT_MALLOC;
    const int rc = dbp->get(dbp, nullptr, &k, &v, 0);
    if (rc == 0) {
        data->data = v.data;
        data->size = static_cast<int>(v.size);
        data->result = DB_API_RES_OK;
    } else {
        data->data = nullptr;
        data->size = 0;
        data->result = rc == DB_NOTFOUND ? DB_API_RES_NOTFOUND : DB_API_RES_ERR;
        if (rc != DB_NOTFOUND) my_xlog(LOG_SEVERE, "db_api_get(): %s\n", db_strerror(rc));
    }
    if (flags) *flags |= MODFLAG_STOP;
    return 0;
}

int db_api_put(db_api_arg *key, db_api_arg *data, mem_obj *, int *flags) {
    if (!key || !data) return 1;
    quibmod::ReadLock g(mod_lock);
    if (!dbp) return 0;
    DBT k = as_dbt(key), v = as_dbt(data);
    const int rc = dbp->put(dbp, nullptr, &k, &v, DB_NOOVERWRITE);
    data->result = rc == 0 ? DB_API_RES_OK : rc == DB_KEYEXIST ? DB_API_RES_EXIST : DB_API_RES_ERR;
    if (data->result == DB_API_RES_ERR) my_xlog(LOG_SEVERE, "db_api_put(): %s\n", db_strerror(rc));
    if (flags) *flags |= MODFLAG_STOP;
    return 0;
}

int db_api_del(db_api_arg *key, int *flags) {
    if (!key) return 1;
    quibmod::ReadLock g(mod_lock);
    if (!dbp) return 0;
    DBT k = as_dbt(key);
    const int rc = dbp->del(dbp, nullptr, &k, 0);
    key->result = rc == 0 ? DB_API_RES_OK : rc == DB_NOTFOUND ? DB_API_RES_NOTFOUND : DB_API_RES_ERR;
    if (flags) *flags |= MODFLAG_STOP;
    return 0;
}

void *db_api_cursor_open(int, int *flags) {
    quibmod::ReadLock g(mod_lock);
    if (!dbp) return nullptr;
    my_xlog(LOG_STOR, "db_api_cursor_open()\n");
    auto *w = new (std::nothrow) Walk;
    // A write cursor: walks delete the records they drop through it.
    if (w && dbp->cursor(dbp, nullptr, &w->c, env ? DB_WRITECURSOR : 0) != 0) {
        delete w;
        w = nullptr;
    }
    my_xlog(LOG_STOR, "db_api_cursor_open'ed()=%p\n", static_cast<void *>(w));
    if (flags) *flags |= MODFLAG_STOP;
    return w;
}

int db_api_cursor_get(void *cursor, db_api_arg *key, db_api_arg *data, int *flags) {
    if (!cursor || !key || !data) return 1;
    quibmod::ReadLock g(mod_lock);
    if (!dbp) return 0;
    auto *w = static_cast<Walk *>(cursor);
    DBT k, v;
    std::memset(&k, 0, sizeof k);
    std::memset(&v, 0, sizeof v);
    k.flags = v.flags = DB_DBT_MALLOC;
    int rc = DB_NOTFOUND;
    if (w->c && !w->at_end) rc = w->c->get(w->c, &k, &v, w->pending ? DB_CURRENT : DB_NEXT);
    w->pending = false;
    if (rc == 0) {
        key->data = k.data;
        key->size = static_cast<int>(k.size);
        data->data = v.data;
        data->size = static_cast<int>(v.size);
        w->last.assign(static_cast<char *>(k.data), static_cast<char *>(k.data) + k.size);
        w->have_last = true;
    } else {
        my_xlog(LOG_STOR, "dbcp->get: %d\n", rc);
        *key = db_api_arg{};
        *data = db_api_arg{};
        data->result = rc == DB_NOTFOUND ? DB_API_RES_NOTFOUND : DB_API_RES_ERR;
    }
    if (flags) *flags |= MODFLAG_STOP;
    return 0;
}

int db_api_cursor_del(void *cursor, int *flags) {
    if (!cursor) return 1;
    quibmod::ReadLock g(mod_lock);
    if (!dbp) return 0;
    auto *w = static_cast<Walk *>(cursor);
    if (w->c) w->c->del(w->c, 0);
    if (flags) *flags |= MODFLAG_STOP;
    return 0;
}

int db_api_cursor_close(void *cursor, int *flags) {
    if (!cursor) return 1;
    quibmod::ReadLock g(mod_lock);
    my_xlog(LOG_STOR, "db_api_cursor_close(%p)\n", cursor);
    auto *w = static_cast<Walk *>(cursor);
    // A frozen walk holds no library cursor, and may outlive the database.
    if (w->c && dbp) w->c->close(w->c);
    delete w;
    if (flags) *flags |= MODFLAG_STOP;
    return 0;
}

// With the concurrent data store a write cursor keeps every other writer
// out: a walk that pauses gives its cursor up and remembers where it was.
int db_api_cursor_freeze(void *cursor, int *flags) {
    if (!cursor) return 1;
    quibmod::ReadLock g(mod_lock);
    auto *w = static_cast<Walk *>(cursor);
    if (w->c && dbp) w->c->close(w->c);
    w->c = nullptr;
    if (flags) *flags |= MODFLAG_STOP;
    return 0;
}

// Opens a new cursor at the record the walk returned last, or at the one
// after it when that record went meanwhile.
int db_api_cursor_unfreeze(void *cursor, int *flags) {
    if (!cursor) return 1;
    quibmod::ReadLock g(mod_lock);
    auto *w = static_cast<Walk *>(cursor);
    if (flags) *flags |= MODFLAG_STOP;
    if (w->c || !dbp) return 0;
    if (dbp->cursor(dbp, nullptr, &w->c, env ? DB_WRITECURSOR : 0) != 0) {
        w->c = nullptr;
        w->at_end = true;
        return 0;
    }
    if (!w->have_last) return 0;
    DBT k, v;
    std::memset(&k, 0, sizeof k);
    std::memset(&v, 0, sizeof v);
    k.data = w->last.data();
    k.size = static_cast<u_int32_t>(w->last.size());
    k.flags = v.flags = DB_DBT_MALLOC;
    const int rc = w->c->get(w->c, &k, &v, DB_SET_RANGE);
    if (rc != 0) {
        w->at_end = true;
        return 0;
    }
    // SET_RANGE stops at the first key not below the last one: that key
    // itself (go on after it), or its successor (return it next).
    w->pending = k.size != w->last.size() || std::memcmp(k.data, w->last.data(), k.size) != 0;
    if (k.data != w->last.data()) std::free(k.data);
    std::free(v.data);
    return 0;
}

int db_api_sync(int *) {
    quibmod::ReadLock g(mod_lock);
    if (!dbp) return 0;
    my_xlog(LOG_STOR, "db_api_sync()\n");
    dbp->sync(dbp, 0);
    return 0;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&db_api_get), db_api_get_fn>);
static_assert(std::is_same_v<decltype(&db_api_put), db_api_put_fn>);
static_assert(std::is_same_v<decltype(&db_api_cursor_open), db_api_cursor_open_fn>);
static_assert(std::is_same_v<decltype(&db_api_cursor_get), db_api_cursor_get_fn>);
static_assert(std::is_same_v<decltype(&db_api_cursor_del), db_api_cursor_op_fn>);
static_assert(std::is_same_v<decltype(&db_api_cursor_freeze), db_api_cursor_op_fn>);
static_assert(std::is_same_v<decltype(&db_api_sync), db_api_call_fn>);
