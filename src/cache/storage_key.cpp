// Index keys of stored documents: host, path and port run together, with
// the scheme in front for documents of the FTP gateway.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "quib/cache.h"
#include "util/text_alloc.h"

namespace {

char *build_key(const url *u, bool with_scheme) {
    if (!u) return nullptr;
    const char *proto = u->proto ? u->proto : "";
    const char *host = u->host ? u->host : "";
    const char *path = u->path ? u->path : "";
    // Text, "://", ":", five digits of the port and the NUL.
    const size_t len = std::strlen(proto) + std::strlen(host) + std::strlen(path) + 14;
    char *key = quib::alloc_text(len, "storage_key(): key");
    if (!key) return nullptr;
    if (with_scheme)
        std::snprintf(key, len, "%s://%s%s:%d", proto, host, path, static_cast<int>(u->port));
    else
        std::snprintf(key, len, "%s%s:%d", host, path, static_cast<int>(u->port));
    return key;
}

}  // namespace

extern "C" char *url_storage_key(const url *u) {
    return build_key(u, !(u && u->proto && strcasecmp(u->proto, "http") == 0));
}

extern "C" char *obj_storage_key(const mem_obj *obj) {
    return obj ? build_key(&obj->url, obj->ftp_document == 1) : nullptr;
}
