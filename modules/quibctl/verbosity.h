// The "verbosity=" command: debug-log classes changed letter by letter, as
// the server's -x option does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quib/verbosity.hpp"

namespace qbctl {

// Letters change the classes as the server's -x option does.
using quibmod::apply_verbosity_letters;

// One letter per class set in mask, in the order c d f h b i n s E.
std::string verbosity_letters(uint32_t mask);

}  // namespace qbctl
