// The charset list the language module builds and the ACLs read, and
// Compare_Agents, which asks the language module.
#include <strings.h>

#include <cstring>

#include "modules/guarded_call.h"
#include "modules/hooks.h"
#include "modules/registry.h"
#include "util/xstrdup.h"

using namespace quib::modules;

extern "C" {
// Keeps charsets in a singly linked list whose nodes own their name, agents and table.
// add_new_charset links in a node, the lookups walk the list and return a pointer into it, and
// free_charsets releases everything, after which such pointers are invalid.
charset *charsets = nullptr;
}

extern "C" charset *add_new_charset(charset **list, char *name) {
    if (!list || !name) return nullptr;
    auto *cs = static_cast<charset *>(xmalloc(sizeof(charset), "add_new_charset(): 1"));
    if (!cs) return nullptr;
    // Zeroing leaves agents and table null until someone fills them in, so the agent lookup simply
    // passes over a new entry.
    std::memset(cs, 0, sizeof *cs);
    cs->name = quib::xstrdup(name, "add_new_charset(): 2");
    if (!cs->name) {
        xfree(cs);
        return nullptr;
    }
    // New entries go in front, so of two with the same name the later one is found.
    cs->next = *list;
    *list = cs;
    return cs;
}

extern "C" charset *lookup_charset_by_name(charset *list, char *name) {
    if (!name) return nullptr;
    for (charset *cs = list; cs; cs = cs->next)
        if (cs->name && strcasecmp(cs->name, name) == 0) return cs;
    return nullptr;
}

extern "C" charset *lookup_charset_by_Agent(charset *list, char *agent) {
    if (!agent) return nullptr;
    for (charset *cs = list; cs; cs = cs->next)
        for (string_list *s = cs->agents; s; s = s->next)
            if (s->string && std::strstr(agent, s->string)) return cs;
    return nullptr;
}

extern "C" void free_charsets(charset *list) {
    while (list) {
        charset *next = list->next;
        xfree(list->name);
        free_string_list(list->agents);
        xfree(list->table);
        xfree(list);
        list = next;
    }
}

extern "C" int Compare_Agents(char *a, char *b) {
    module_common *lang = language_module();
    // The type is checked before the cast, as compare_u_agents is read through the output_module
    // layout.
    if (!lang || lang->type != MODULE_OUTPUT) return 1;
    auto *m = reinterpret_cast<output_module *>(lang);
    if (!m->compare_u_agents) return 1;
    return guarded_call("compare_u_agents", lang, 1, [&] { return m->compare_u_agents(a, b); });
}
