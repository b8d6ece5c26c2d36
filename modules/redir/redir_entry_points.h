// The entry points a redirector plug-in built on Redirector shares with the
// others: configuration, the periodic run and the redirection itself, each
// guarded so that no exception reaches the core.  Included once, by the
// plug-in's own source, after it has defined `engine` and kModuleName (the
// prefix of the failure messages); mod_load and mod_unload stay its own.
#pragma once

#include <type_traits>

#include "quib/module.h"
#include "redirector.h"

extern "C" {

int mod_config_beg(int instance) {
    quib::redirect::no_throw_in(kModuleName, "mod_config_beg", [&] { engine.config_beg(instance); });
    return 0;
}

int mod_config(char *line, int instance) {
    quib::redirect::no_throw_in(kModuleName, "mod_config", [&] { engine.config(line, instance); });
    return 0;
}

int mod_config_end(int) {
    quib::redirect::no_throw_in(kModuleName, "mod_config_end", [&] { engine.config_end(); });
    return 0;
}

int mod_run() {
    quib::redirect::no_throw_in(kModuleName, "mod_run", [&] { engine.run(); });
    return 0;
}

int redir(int so, struct group *, request *rq, int *flags, int instance) {
    quib::redirect::no_throw_in(kModuleName, "redir", [&] { engine.redir(so, rq, flags, instance); });
    return 0;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&redir), redir_fn>);
static_assert(std::is_same_v<decltype(&mod_config), mod_config_fn>);
