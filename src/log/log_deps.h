// What the log calls in the layer above it: the module chains of the
// loggers, defined in src/modules (modules/hooks.h includes this header, so
// there is one declaration).
#pragma once

#include "quib/module.h"

extern "C" {

// mod_tick of every module, once per second (statistics thread).
void call_mod_tick_chain(void);
// mod_log of every logger, before the core writes its access-log line.
void call_mod_log_chain(int elapsed_ms, request *rq, mem_obj *obj);

}  // extern "C"
