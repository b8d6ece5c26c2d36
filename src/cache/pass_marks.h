// URLs whose last answer could not be shared (private, no-store, an error):
// for a short time requests for them do not wait for a fetch under way but
// go to the origin at once, each on its own.
#pragma once

#include <ctime>
#include <string>

#include "quib/request.h"

namespace quib::engine {

// The text a mark is kept under: scheme and host in lower case, port, path.
std::string pass_key(const url &u);

// Marks u until `seconds` from now; 0 or less marks nothing.
void mark_pass(const url &u, int seconds);
// The same for the URL whose pass_key() is `key`.
void mark_pass_key(const std::string &key, int seconds);

// u carries a mark that has not run out.
bool pass_marked(const url &u);

// Forgets every mark (the tests start from none).
void clear_pass_marks();

}  // namespace quib::engine
