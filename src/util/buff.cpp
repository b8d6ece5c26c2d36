// Growable byte buffers and buffer chains (document bodies, request bodies,
// log buffers).
#include "util/buff.h"

#include <cstring>

#include "quib/log.h"
#include "quib/util.h"
#include "util/raii.h"
#include "util/atomic_field.h"

using quib::round64;

extern "C" buff *alloc_buff(int size) {
    if (size <= 0) return nullptr;
    auto *b = static_cast<buff *>(xmalloc(sizeof(buff), "alloc_buff(): 1"));
    if (!b) return nullptr;
    b->data = static_cast<char *>(xmalloc(size, "alloc_buff(): 2"));
    if (!b->data) {
        xfree(b);
        return nullptr;
    }
    b->next = nullptr;
    b->used = 0;
    b->size = size;
    return b;
}

extern "C" int attach_data(const char *src, int len, buff *b) {
    if (len <= 0 || !src || !b) return -1;
    if (!b->data) {
        const int size = round64(len);
        if (size < 0) return -1;
        b->data = static_cast<char *>(xmalloc(size, "attach_data(): 1"));
        if (!b->data) return -1;
        std::memcpy(b->data, src, len);
        b->size = size;
        b->used = len;
        return 0;
    }
    if (b->used <= b->size - len) {
        std::memcpy(b->data + b->used, src, len);
        b->used += len;
        return 0;
    }
    // Would the combined length overflow an int?  Then it cannot be held.
    const int size = b->used > INT_MAX - len ? -1 : round64(b->used + len);
    char *data = size < 0 ? nullptr : static_cast<char *>(xmalloc(size, "attach_data(): 2"));
    if (!data) {
        my_xlog(LOG_SEVERE, "attach_data(): No mem in attach data.\n");
        return -1;
    }
    std::memcpy(data, b->data, b->used);
    std::memcpy(data + b->used, src, len);
    xfree(b->data);
    b->data = data;
    b->size = size;
    b->used += len;
    return 0;
}

// Senders walk a document's chain while its loader appends here.  They read
// no further than the size the loader publishes under the object's lock, but
// they do look at `used` and `next` of the buffer being filled: those two are
// stored with release semantics (after the bytes they announce), to be read
// with acquire loads.
namespace {
void publish_used(buff *b, int used) { quib::store_release(b->used, used); }
}  // namespace

extern "C" int store_in_hot_chain(const char *src, int size, buff **hot) {
    if (!hot || !*hot) {
        my_xlog(LOG_SEVERE, "store_in_chain(): hot == NULL!\n");
        return -1;
    }
    if (size < 0) {
        my_xlog(LOG_SEVERE, "store_in_chain(): size = %d!\n", size);
        return -1;
    }
    if (size == 0) return 0;
    if (!src) return -1;
    buff *b = *hot;
    const int room = b->data ? b->size - b->used : 0;
    if (size <= room) {
        std::memcpy(b->data + b->used, src, size);
        publish_used(b, b->used + size);
        return 0;
    }
    // Fill the hot buffer to its end, then continue in a new one: bytes
    // already stored never move.
    if (room > 0) {
        std::memcpy(b->data + b->used, src, room);
        publish_used(b, b->used + room);
    }
    const int rest = size - room;
    buff *nb = alloc_buff(round64(rest));
    if (!nb) return -1;
    std::memcpy(nb->data, src + room, rest);
    nb->used = rest;
    nb->next = b->next;
    quib::store_release(b->next, nb);
    *hot = nb;
    return 0;
}

extern "C" void free_chain(buff *b) { quib::free_text_nodes(b, &buff::data); }

extern "C" int chain_size(buff *b) {
    int total = 0;
    for (; b; b = b->next) total += b->used;
    return total;
}
