// Whole-file reading for the configuration reader.
#pragma once

#include <string>

namespace quib::config {

// Reads the whole file into *out.  Returns 0, or the error number (a
// directory gives EISDIR rather than an empty text).
int read_file_text(const std::string &path, std::string *out);

}  // namespace quib::config
