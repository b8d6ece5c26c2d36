// The storage-index calls: each walks the index modules (type 9) in load
// order with a flag word cleared first; a module answers by setting
// MODFLAG_STOP.
#include "modules/guarded_call.h"
#include "modules/hooks.h"
#include "modules/registry.h"

using namespace quib::modules;

namespace {

// Calls `call` on each index module that has `entry`; with `stop`, only
// until one answers (MODFLAG_STOP).  True when one answered.
template <typename Entry, typename Call> bool call_modules(const char *name, Entry entry, Call &call,
                                                           bool stop) {
    // One flag word serves the whole walk and isn't cleared between modules, so a bit set by one
    // module is still there when the next is called.
    int flags = 0;
    for (module_common *c = module_list(MODULE_DB_API); c; c = c->next) {
        // The cast relies on this list holding type 9 records only; the loader allocates each
        // record at the size of its own type.
        auto *m = reinterpret_cast<db_api_module *>(c);
        // A null entry means the library doesn't export that symbol (look_up in loader.cpp), so
        // the module is passed over and the walk goes on.
        if (!(m->*entry)) continue;
        // An exception is logged and the walk continues. The flag is tested afterwards either way,
        // so a module that set MODFLAG_STOP before throwing still counts as having answered.
        guarded_void_call(name, c, [&] { call(m->*entry, &flags); });
        if (stop && (flags & MODFLAG_STOP)) return true;
    }
    // With stop false this is always the result, even if a module set the flag, so every_module
    // ignores it.
    return false;
}

template <typename Entry, typename Call> bool until_answered(const char *name, Entry entry,
                                                             Call &&call) {
    return call_modules(name, entry, call, true);
}

template <typename Entry, typename Call> void every_module(const char *name, Entry entry,
                                                           Call &&call) {
    call_modules(name, entry, call, false);
}

// Shared body of the cursor calls that take only a cursor. The module's own status isn't passed
// on: 0 means some module answered, 1 means none did or the cursor was null.
int cursor_op(const char *name, db_api_cursor_op_fn db_api_module::*entry, void *cursor) {
    if (!cursor) return 1;
    const bool answered =
        until_answered(name, entry, [&](db_api_cursor_op_fn f, int *fl) { f(cursor, fl); });
    return answered ? 0 : 1;
}

}  // namespace

// Here 1 is success, unlike the cursor calls, where 0 is. Modules after the one that answers are
// not asked to open.
extern "C" int db_mod_open(void) {
    return until_answered("db_api_open", &db_api_module::db_api_open,
                          [](db_api_open_fn f, int *fl) { f(fl); })
               ? 1
               : 0;
}

// Has its own loop because db_api_close takes no flag word, so no module can end the walk. With
// three modules of which the second answers the open, two are asked to open but all three are
// closed.
extern "C" void db_mod_close(void) {
    for (module_common *c = module_list(MODULE_DB_API); c; c = c->next) {
        auto *m = reinterpret_cast<db_api_module *>(c);
        if (m->db_api_close) guarded_void_call("db_api_close", c, [&] { m->db_api_close(); });
    }
}

extern "C" int db_mod_get(db_api_arg *key, db_api_arg *data) {
    if (!key || !data) return 1;
    // Set before the walk so that the error stands when no module has the entry or none writes a
    // result.
    data->result = DB_API_RES_ERR;
    until_answered("db_api_get", &db_api_module::db_api_get,
                   [&](db_api_get_fn f, int *fl) { f(key, data, fl); });
    return data->result;
}

extern "C" int db_mod_put(db_api_arg *key, db_api_arg *data, mem_obj *obj) {
    if (!key || !data) return 1;
    data->result = DB_API_RES_ERR;
    until_answered("db_api_put", &db_api_module::db_api_put,
                   [&](db_api_put_fn f, int *fl) { f(key, data, obj, fl); });
    return data->result;
}

extern "C" int db_mod_del(db_api_arg *key) {
    if (!key) return 1;
    const bool answered = until_answered("db_api_del", &db_api_module::db_api_del,
                                         [&](db_api_del_fn f, int *fl) { f(key, fl); });
    // key->result is read only after an answer, because nothing here gives it a value beforehand.
    return answered ? key->result : DB_API_RES_NOTFOUND;
}

extern "C" void *db_mod_cursor_open(int kind) {
    // Stays null when no module has the entry. The walk ends at the module that answers, so its
    // cursor is the one returned.
    void *cursor = nullptr;
    until_answered("db_api_cursor_open", &db_api_module::db_api_cursor_open,
                   [&](db_api_cursor_open_fn f, int *fl) { cursor = f(kind, fl); });
    return cursor;
}

extern "C" int db_mod_cursor_get(void *cursor, db_api_arg *key, db_api_arg *data) {
    if (!cursor || !key || !data) return 1;
    const bool answered =
        until_answered("db_api_cursor_get", &db_api_module::db_api_cursor_get,
                       [&](db_api_cursor_get_fn f, int *fl) { f(cursor, key, data, fl); });
    // data->result isn't preset as in db_mod_get, so it counts only after an answer.
    return answered ? data->result : 1;
}

extern "C" int db_mod_cursor_del(void *cursor) {
    return cursor_op("db_api_cursor_del", &db_api_module::db_api_cursor_del, cursor);
}
extern "C" int db_mod_cursor_close(void *cursor) {
    return cursor_op("db_api_cursor_close", &db_api_module::db_api_cursor_close, cursor);
}
extern "C" int db_mod_cursor_freeze(void *cursor) {
    return cursor_op("db_api_cursor_freeze", &db_api_module::db_api_cursor_freeze, cursor);
}
extern "C" int db_mod_cursor_unfreeze(void *cursor) {
    return cursor_op("db_api_cursor_unfreeze", &db_api_module::db_api_cursor_unfreeze, cursor);
}

// Sync, attach and detach go to each module that has the entry; MODFLAG_STOP doesn't end these
// walks and the result is always 0.
extern "C" int db_mod_sync(void) {
    every_module("db_api_sync", &db_api_module::db_api_sync, [](db_api_call_fn f, int *fl) { f(fl); });
    return 0;
}
extern "C" int db_mod_attach(void) {
    every_module("db_api_attach", &db_api_module::db_api_attach,
                 [](db_api_call_fn f, int *fl) { f(fl); });
    return 0;
}
extern "C" int db_mod_detach(void) {
    every_module("db_api_detach", &db_api_module::db_api_detach,
                 [](db_api_call_fn f, int *fl) { f(fl); });
    return 0;
}

// The start-up and shutdown calls of the storage index (modules/hooks.h).
extern "C" int open_storage_index(void) { return db_mod_open(); }
extern "C" void close_storage_index(void) { db_mod_close(); }
// Sync has to come first, while the modules still have the index open.
extern "C" void sync_and_close_storage_index(void) {
    db_mod_sync();
    db_mod_close();
}
