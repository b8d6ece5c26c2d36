// fetch_internal_rq_header: request headers a cached object keeps for
// itself, for the modules that compare variants.
#include <strings.h>

#include <cstring>

#include "modules/hooks.h"

extern "C" char *fetch_internal_rq_header(mem_obj *obj, char *name) {
    if (!obj || !obj->headers || !name) return nullptr;
    static constexpr size_t kPrefixLen = sizeof(INTERNAL_RQ_PREFIX) - 1;
    for (av *a = obj->headers; a; a = a->next) {
        if (!a->attr || std::strncmp(a->attr, INTERNAL_RQ_PREFIX, kPrefixLen) != 0) continue;
        if (strcasecmp(a->attr + kPrefixLen, name) == 0) return a->val;
    }
    return nullptr;
}
