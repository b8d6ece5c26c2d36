// Method words of the request line (see quib/request.h for the codes).
#pragma once

#include <string_view>

namespace quib {

// Code of a method word matched ignoring case, or -1.
int method_code(std::string_view word);

}  // namespace quib
