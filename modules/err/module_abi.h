// The module-framework declarations this module uses: the public header
// when the core provides it, else the same declarations here, with the
// services weak so the module still loads into a core without them.
#pragma once

#if __has_include("quib/module.h")
#include "quib/module.h"

inline bool output_services_present() { return true; }
inline void release_output(output_object *obj) { free_output_obj(obj); }
#else
#include "quib/request.h"
#include "quib/util.h"

#define MODFLAG_STOP     2
#define MODFLAG_ANSWERED 4
#define MODFLAG_RECHECK  8

extern "C" {
struct output_object {
    av   *headers;  // the status line first: ("HTTP/1.0", "400 Bad Request")
    buff *body;
};
typedef struct output_object output_object;

void process_output_object(int so, output_object *obj, request *rq) __attribute__((weak));
void free_output_obj(output_object *obj) __attribute__((weak));
}

inline bool output_services_present() { return process_output_object != nullptr; }
inline void release_output(output_object *obj) {
    if (free_output_obj) {
        free_output_obj(obj);
    } else if (obj) {
        free_av_list(obj->headers);
        free_chain(obj->body);
        xfree(obj);
    }
}
#endif
