// The fields a response's qualified Cache-Control directives name
// (RFC 9111 sections 5.2.2.4, 5.2.2.7): private="f" keeps field f out of
// the shared copy, no-cache="f" keeps it out of every reuse that was not
// revalidated.  The unqualified forms are handled as flags of the object.
#pragma once

#include <string>
#include <string_view>

#include "quib/cache.h"

namespace quib::engine {

enum class qualified { private_fields, no_cache_fields };

// The names listed by the object's Cache-Control lines for `kind`,
// comma-separated ("" when none).
std::string qualified_fields(mem_obj *obj, qualified kind);

// True when `attr` (with or without its colon) is one of `names`.
bool names_field(std::string_view names, const char *attr);

// Takes the fields private="..." names out of the object's header list
// before anyone else can see it; their lines ("Name: value\r\n") are
// appended to `withheld` for the one client the answer was fetched for.
void withhold_private_fields(mem_obj *obj, std::string *withheld);

}  // namespace quib::engine
