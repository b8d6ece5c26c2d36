// Adding a header line to the header block of a loaded object, in front of
// the block's terminating blank line.
#include <cstring>
#include <string>

#include "quib/cache.h"
#include "util/abi_records.h"

extern "C" int insert_header_to_obj(const char *attr, const char *val, mem_obj *obj) {
    if (!obj || !attr || !val) return 1;
    QUIB_CHECK_RECORD(obj);
    buff *first = obj->container;
    if (!first || !first->data || obj->header_len <= 0) return 1;
    if (obj->eoh_len < 1 || obj->eoh_len > 9) return 1;
    // The first buffer holds exactly the block and its terminator.
    if (first->used != obj->header_len + obj->eoh_len) return 1;

    std::string added = "\r\n";
    added.append(attr).append(" ").append(val);
    std::string tail(added);
    tail.append(first->data + obj->header_len, obj->eoh_len);
    if (tail.size() > static_cast<size_t>(1 << 20)) return 1;

    first->used = obj->header_len;
    if (attach_data(tail.data(), static_cast<int>(tail.size()), first) != 0) {
        first->used = obj->header_len + obj->eoh_len;
        return 1;
    }
    obj->header_len += static_cast<int>(added.size());
    obj->size += static_cast<int>(added.size());
    if (obj->headers) put_av_pair(&obj->headers, attr, val);
    return 0;
}
