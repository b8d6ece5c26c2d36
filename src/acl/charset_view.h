// The charset list as the usercharset ACL reads it.  The list, its record
// and its lookups are the module services' (the language module fills the
// list); the references stay weak so a core without them simply never
// chooses a charset.
#pragma once

#include "quib/module.h"

extern "C" {

extern charset *charsets __attribute__((weak));
charset *lookup_charset_by_name(charset *list, char *name) __attribute__((weak));
charset *lookup_charset_by_Agent(charset *list, char *agent) __attribute__((weak));

}  // extern "C"
