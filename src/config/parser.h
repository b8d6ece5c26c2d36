// The configuration parser: statement forms and their actions in file order.
#pragma once

#include <string>

namespace quib::config {

// Parses `content` (the text of `file_name`).  With `act` false no action is
// performed and nothing is printed.  Throws ReadError on the first error.
void parse_config(const std::string &file_name, std::string content, bool act);

}  // namespace quib::config
