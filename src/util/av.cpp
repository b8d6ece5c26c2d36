// Header lines as attribute/value pairs, kept in arrival order.
#include <strings.h>

#include <cstring>

#include "quib/util.h"
#include "util/xstrdup.h"

using quib::xstrdup;

// Returns 0 once the pair is at the end of the list, or 1 on failure, with the list left as it
// was.
extern "C" int put_av_pair(av **list, const char *attr, const char *val) {
    if (!list) return 1;
    auto *pair = static_cast<av *>(xmalloc(sizeof(av), "put_av_pair(): 1"));
    if (!pair) return 1;
    pair->attr = xstrdup(attr, "put_av_pair(): 2");
    pair->val = xstrdup(val, "put_av_pair(): 3");
    pair->next = nullptr;
    // A null copy counts as a failure only when there was a string to copy, so a null attr or val
    // does not by itself refuse the pair.
    if ((attr && !pair->attr) || (val && !pair->val)) {
        xfree(pair->attr);
        xfree(pair->val);
        xfree(pair);
        return 1;
    }
    // Following the address of each link lets an empty list and a filled one take the same path.
    av **tail = list;
    while (*tail) tail = &(*tail)->next;
    *tail = pair;
    return 0;
}

// First pair whose name begins with attr, ignoring case: "Host" finds
// "Host:" as read from the network.
extern "C" av *lookup_av_by_attr(av *list, const char *attr) {
    if (!attr) return nullptr;
    const size_t len = std::strlen(attr);
    for (; list; list = list->next) {
        // Only the length of attr is compared, so "Content" stops at whichever of "Content-Type:"
        // and "Content-Length:" arrived first.
        if (list->attr && strncasecmp(list->attr, attr, len) == 0) return list;
    }
    return nullptr;
}

// The result points into the list rather than to a copy, so it must not be used after
// free_av_list().
extern "C" char *attr_value(av *list, const char *attr) {
    av *pair = lookup_av_by_attr(list, attr);
    return pair ? pair->val : nullptr;
}

extern "C" void free_av_list(av *list) {
    while (list) {
        // The link is read before its node is freed.
        av *next = list->next;
        xfree(list->attr);
        xfree(list->val);
        xfree(list);
        list = next;
    }
}
