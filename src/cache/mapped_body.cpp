/*
 * Moves a body from heap buffers into one buffer whose data points into a file area, and takes it
 * out again. The area owns those bytes, so unmap_body has to run before free_chain, as in
 * destroy_obj.
 */
#include "cache/mapped_body.h"

#include <cstring>

#include "cache/engine_deps.h"
#include "cache/obj_flags.h"
#include "quib/log.h"
#include "quib/util.h"

mapped_body::~mapped_body() {
    // Runs before the members are destroyed, so area and runs still exist here.
    if (stored) end_stored_body(stored);
}

namespace quib::engine {

void map_body(mem_obj *obj) {
    if (!obj || !obj->container || obj->mapped_body) return;
    const int declared = obj->content_length;
    if (declared < kMinMappedBody || is_chunked(obj) || obj_has(obj, OBJ_DEAD | OBJ_RELAY_ONLY)) return;
    buff *old = obj->container->next;
    // More bytes than declared would overrun the area: 40001 held against 40000 declared stays as
    // it is.
    if (chain_size(old) > declared) return;
    std::unique_ptr<FileArea> area = FileArea::create(static_cast<size_t>(declared));
    if (!area) return;
    auto *b = static_cast<buff *>(xmalloc(sizeof(buff), "map_body(): buff"));
    if (!b) return;
    b->next = nullptr;
    b->data = area->data();
    b->size = declared;
    b->used = 0;
    for (buff *o = old; o; o = o->next) {
        if (o->used <= 0) continue;
        std::memcpy(b->data + b->used, o->data, static_cast<size_t>(o->used));
        b->used += o->used;
    }
    free_chain(old);
    obj->container->next = b;
    // The old hot buffer may be among those just freed.
    obj->hot = b;
    obj->mapped_body = new mapped_body;
    obj->mapped_body->area = std::move(area);
}

void unmap_body(mem_obj *obj) {
    if (!obj || !obj->mapped_body) return;
    // Must precede the delete: area_at needs the area to recognise its pointers.
    for (buff *b = obj->container; b; b = b->next)
        if (area_at(obj->mapped_body, b->data)) b->data = nullptr;
    delete obj->mapped_body;
    obj->mapped_body = nullptr;
}

}  // namespace quib::engine
