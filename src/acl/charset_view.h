// The charset list as the usercharset ACL reads it.  The list, its record
// and its lookups belong to the module services (the language module fills
// it); until those are linked in, the references below are weak and a
// missing lookup simply means that no charset is ever chosen.
// When the charset record is published in a public header, include that
// header here instead of the declaration below.
#pragma once

#include "quib/util.h"

extern "C" {

struct charset {
    struct charset *next;
    char           *name;
    string_list    *agents;
    unsigned char  *table;
};
typedef struct charset charset;

extern charset *charsets __attribute__((weak));
charset *lookup_charset_by_name(charset *list, char *name) __attribute__((weak));
charset *lookup_charset_by_Agent(charset *list, char *agent) __attribute__((weak));

}  // extern "C"
