// The module-framework services this module uses, referenced weakly: a core
// without generated answers still loads the module, which then leaves every
// refusal to the core's own page.
#pragma once

#include "quib/module.h"

extern "C" {
void process_output_object(int so, output_object *obj, request *rq) __attribute__((weak));
void free_output_obj(output_object *obj) __attribute__((weak));
}

inline bool output_services_present() {
    return process_output_object != nullptr && free_output_obj != nullptr;
}
