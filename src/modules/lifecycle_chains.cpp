// The calls every module (mod_run, mod_tick) or every logger (mod_log,
// mod_reopen) receives; results are not used.
#include "modules/guarded_call.h"
#include "modules/hooks.h"
#include "modules/registry.h"

using namespace quib::modules;

// Follows next_global, which links modules of all types, unlike the per-type next. An exception is
// logged and counts as 0, so the modules after it still get their call.
extern "C" void call_mod_run_chain(void) {
    for (module_common *m = global_mod_chain; m; m = m->next_global)
        if (m->mod_run) guarded_call("mod_run", m, 0, [&] { return m->mod_run(); });
}

extern "C" void call_mod_tick_chain(void) {
    for (module_common *m = global_mod_chain; m; m = m->next_global)
        if (m->mod_tick) guarded_call("mod_tick", m, 0, [&] { return m->mod_tick(); });
}

// Only type MODULE_LOG is visited, so the record can be used as a log_module. Each logger gets the
// same request and object, and one that throws doesn't keep the others from logging.
extern "C" void call_mod_log_chain(int elapsed_ms, request *rq, mem_obj *obj) {
    for_each_of_type<log_module>(MODULE_LOG, [&](log_module *m) {
        if (m->mod_log)
            guarded_call("mod_log", &m->common, 0,
                         [&] { return m->mod_log(elapsed_ms, rq, obj); });
    });
}

extern "C" void call_mod_reopen_chain(void) {
    for_each_of_type<log_module>(MODULE_LOG, [&](log_module *m) {
        if (m->mod_reopen)
            guarded_call("mod_reopen", &m->common, 0, [&] { return m->mod_reopen(); });
    });
}
