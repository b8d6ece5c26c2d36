// Plain lists of strings (configuration lists); new elements go in front.
#include "quib/util.h"
#include "util/raii.h"
#include "util/xstrdup.h"

extern "C" string_list *add_to_string_list(string_list **list, const char *s) {
    if (!list) return nullptr;
    auto *e = static_cast<string_list *>(xmalloc(sizeof(string_list), "add_to_string_list(): 1"));
    if (!e) return nullptr;
    // A failed copy leaves the element without its string, as readers expect.
    e->string = quib::xstrdup(s, "add_to_string_list(): 2");
    e->next = *list;
    *list = e;
    return e;
}

extern "C" void free_string_list(string_list *list) { quib::free_text_nodes(list, &string_list::string); }
